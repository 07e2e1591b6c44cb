/*
 * Looks for a newer release at start-up and puts it in the place of the program file.
 * MaybeAutoUpdate fills an UpdateContext from the build, runAutoUpdate drives the coroutine on its
 * own loop, and autoUpdate goes step by step from the manifest through version comparison, package
 * check, download and verification to putInPlace. Each step returns early when it settles the
 * matter, so the program file is touched last. RestartUpdated sets the environment variable that
 * autoUpdate tests near its top, which keeps the restarted process from checking again.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/build_info.hpp"
#include "common/text.hpp"
#include "http/own_loop.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "update/semver.hpp"
#include "update/verify.hpp"
#include "update/windows_swap.hpp"

namespace portwick::update {

namespace {

namespace asio = boost::asio;

// An unset variable matches no value, and the comparison is exact: "true" does not count as "1".
bool envIs(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

void printNotice(const std::string& line) {
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

// Puts the checked replacement where the program will find it; deletes it on failure.
Result<void> putInPlace(const std::string& executable, const Replacement& replacement,
                        const std::vector<std::string>& args) {
#ifdef _WIN32
  // The script restarts the program itself and so needs the arguments; elsewhere RestartUpdated
  // receives them.
  return scheduleWindowsSwap(executable, replacement.path, args);
#else
  (void)args;
  if (auto ok = platform::installExecutable(replacement.path, executable); !ok) {
    (void)platform::removeFile(replacement.path);
    return ok;
  }
  return {};
#endif
}

// A package manager's file list is a line per installed path; a few kilobytes.
constexpr std::size_t kMaxPackageFileList = 1 << 20;

// Compares whole lines byte for byte, so a list naming /usr/bin/portwick-old does not claim
// /usr/bin/portwick. A list that is absent or cannot be read counts as not naming the program.
bool installedByPackageManager(const std::string& executable,
                               const std::vector<std::string>& lists) {
  for (const auto& list : lists) {
    auto text = platform::readFileIfExists(list, kMaxPackageFileList);
    if (!text || !*text) continue;
    std::string_view rest = **text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      // On a last line without a line break `end` is npos and substr takes all that is left, so
      // that line is compared too before the loop stops.
      if (rest.substr(0, end) == executable) return true;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return false;
}

}  // namespace

asio::awaitable<Result<bool>> autoUpdate(http::Client& client, const std::vector<std::string>& args,
                                         const UpdateContext& ctx) {
  if (envIs("PORTWICK_DISABLE_AUTO_UPDATE", "1")) co_return false;
  if (envIs("PORTWICK_AUTO_UPDATED", "1")) co_return false;
  // parseSemver would reject both values anyway; returning here saves the request.
  if (ctx.version.empty() || ctx.version == "dev") co_return false;
  const auto notice = [&ctx](const std::string& line) {
    ctx.notice ? ctx.notice(line) : printNotice(line);
  };

  std::string url = ctx.manifestURL.empty() ? ctx.defaultManifestURL : ctx.manifestURL;
  auto manifest = co_await fetchManifest(client, std::move(url), ctx.manifestTimeout);
  if (!manifest || manifest->Version.empty()) co_return false;
  // Parts compare as numbers: 1.10.0 is newer than 1.9.3 because 10 > 9. Equal versions give
  // false.
  auto newer = shouldAutoUpdate(ctx.version, manifest->Version);
  if (!newer || !*newer) co_return false;
  std::string executable = ctx.executable;
  if (executable.empty()) {
    auto path = platform::executablePath();
    if (!path) co_return fail(std::move(path).error());
    executable = std::move(*path);
  }
  // Tested before the asset lookup, so a packaged copy costs no more than the manifest request.
  if (installedByPackageManager(executable, ctx.packageFileLists)) {
    notice(
        fmt::format("portwick update available: {} -> {}; this copy was installed by the "
                    "package manager, which updates it",
                    ctx.version, displayText(manifest->Version)));
    co_return false;
  }
  notice(fmt::format("portwick update available: {} -> {}", ctx.version,
                     displayText(manifest->Version)));

  const std::string assetName = releaseAssetName(ctx.os, ctx.arch);
  const auto asset = manifest->Assets.find(assetName);
  if (asset == manifest->Assets.end() || asset->second.empty()) {
    co_return fail(
        fmt::format("no downloadable asset for {}/{} in release manifest", ctx.os, ctx.arch));
  }
  auto expected = expectedAsset(*manifest, assetName, ctx.publicKey);
  if (!expected) co_return fail(std::move(expected).error());
  notice(fmt::format("portwick downloading update: {}", displayText(asset->second)));

  auto replacement =
      co_await downloadReplacement(client, asset->second, executable, ctx.downloadTimeout);
  if (!replacement) co_return fail(std::move(replacement).error());
  // putInPlace does no check of its own, so this has to come before it.
  if (auto ok = verifyReplacement(*expected, *replacement); !ok) {
    (void)platform::removeFile(replacement->path);
    co_return fail(std::move(ok).error());
  }
  if (auto ok = putInPlace(executable, *replacement, args); !ok) {
    co_return fail(std::move(ok).error());
  }
  notice("portwick update downloaded. Restarting with the new version...");
  co_return true;
}

Result<bool> runAutoUpdate(const std::vector<std::string>& args, const UpdateContext& ctx) {
  // Start-up waits for the check; nothing else runs beside it.
  http::OwnLoop loop;
  // The coroutine holds `args` and `ctx` by reference, so both must live until run returns. An
  // empty outer value becomes the internal error; autoUpdate's own errors travel in the inner
  // Result.
  auto outcome = loop.run(autoUpdate(loop.web(), args, ctx));
  if (!outcome) return fail("update check: internal error");
  return std::move(*outcome);
}

Result<bool> MaybeAutoUpdate(const std::vector<std::string>& args, std::string_view version,
                             std::string_view manifestURL) {
  // Members not set here keep their defaults: an empty `executable` is looked up later, and
  // without a `notice` function the lines go to standard error.
  UpdateContext ctx;
  ctx.version = std::string(version);
  ctx.manifestURL = std::string(manifestURL);
  ctx.defaultManifestURL = fmt::format("{}/downloads/portwick-manifest.json", build::webAddress());
  ctx.publicKey = std::string(build::updatePublicKey());
#ifndef _WIN32
  ctx.packageFileLists = {"/var/lib/dpkg/info/portwick.list"};
#endif
  return runAutoUpdate(args, ctx);
}

Error RestartUpdated(const std::vector<std::string>& args) {
  auto path = platform::executablePath();
  if (!path) return std::move(path).error();
  return platform::execWithEnv(*path, args, "PORTWICK_AUTO_UPDATED", "1");
}

}  // namespace portwick::update
