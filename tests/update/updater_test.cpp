// The update check against a release host of the test's own on 127.0.0.1 over HTTPS.
#include "update/updater.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/base64.hpp"
#include "support/release_host.hpp"
#include "support/test_support.hpp"

namespace portwick::update {
namespace {

using namespace std::chrono_literals;
using test::ReleaseHost;
using test::Reply;
using test::SigningKey;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has to match the linux and amd64 that context() sets, since the updater looks the asset up under
// the name made from those two.
const std::string kAsset = "portwick-linux-amd64";
const std::string kOldProgram = "#!/bin/sh\necho old\n";
// Fits the version 1.1.9 from context() and a manifest that offers 1.2.0.
const std::string kAvailable = "portwick update available: 1.1.9 -> 1.2.0";

// Gives each test a release host, a folder holding only the program file, and a list of the
// notices. A test prepares the host, adjusts a context, runs the check, then looks at the result,
// the notices and the folder.
class UpdaterTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the folder and the path in exe are ready for
  // the write.
  UpdaterTest() { test::writeFile(exe, kOldProgram); }

  // A fresh context for each check, so that changes made for one case do not reach the next. No
  // release key is set here, and without one the updater asks for no signature.
  UpdateContext context() {
    UpdateContext c;
    c.version = "1.1.9";
    c.manifestURL = host.url("/manifest.json");
    c.os = "linux";
    c.arch = "amd64";
    c.executable = exe;
    c.manifestTimeout = 5s;
    c.downloadTimeout = 5s;
    c.notice = [this](const std::string& line) { notices.push_back(line); };
    return c;
  }
  // True means the program file was replaced and a restart is due; false means that nothing was
  // installed and nothing failed. An error is a failure that came after a newer version had been
  // found.
  Result<bool> check(const UpdateContext& c) { return runAutoUpdate({exe, "http", "3000"}, c); }
  Result<bool> check() { return check(context()); }

  std::string downloading(const std::string& path) const {
    return "portwick downloading update: " + host.url(path);
  }

  // The names in the executable's folder.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    // A directory is listed in no particular order.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The program file is as it was and nothing lies beside it.
  void expectUntouched(const std::string& what) {
    // The exact list matters: a download left beside the program would appear as a second name.
    EXPECT_EQ(folder(), std::vector<std::string>{"portwick"}) << what;
    EXPECT_EQ(test::readFile(exe), kOldProgram) << what;
  }

  // The order of these members matters: trust needs the host's certificate file, and exe needs the
  // folder.
  ReleaseHost host;
  // Makes the TLS library accept the certificate of the test's own host.
  test::ScopedEnv trust{"SSL_CERT_FILE", host.caFile().c_str()};
  // The updater reads this switch and the next from the environment, so a value left over from the
  // surrounding shell could silence every check.
  test::ScopedEnv noDisable{"PORTWICK_DISABLE_AUTO_UPDATE", nullptr};
  test::ScopedEnv notRestarted{"PORTWICK_AUTO_UPDATED", nullptr};
  test::TempDir dir;
  std::string exe = dir.path() + "/portwick";
  std::vector<std::string> notices;
};

// The rows that do make a request run as 1.2.0, the version published, so the request for the
// manifest is the only one and no notice follows.
TEST_F(UpdaterTest, SwitchesAndDevelopmentBuildsMakeNoRequest) {
  host.publish("1.2.0", kAsset, "new program");
  struct Case {
    const char* variable;
    const char* value;
    const char* version;
    std::size_t requests;
  };
  const Case cases[] = {
      {"PORTWICK_DISABLE_AUTO_UPDATE", "1", "1.1.9", 0},
      {"PORTWICK_AUTO_UPDATED", "1", "1.1.9", 0},
      {nullptr, nullptr, "dev", 0},
      {nullptr, nullptr, "", 0},
      // Only exactly "1" switches the check off.
      {"PORTWICK_DISABLE_AUTO_UPDATE", "yes", "1.2.0", 1},
      {"PORTWICK_DISABLE_AUTO_UPDATE", " 1", "1.2.0", 1},
      {"PORTWICK_AUTO_UPDATED", "true", "1.2.0", 1},
  };
  for (const auto& c : cases) {
    // The server counts over the whole test, so each case is judged by the difference.
    const std::size_t before = host.server().requestCount();
    std::optional<test::ScopedEnv> env;
    // Lives in the optional for one round only, so a switch does not carry over to the next case.
    if (c.variable != nullptr) env.emplace(c.variable, c.value);
    UpdateContext ctx = context();
    ctx.version = c.version;
    auto r = check(ctx);
    const std::string what = fmt::format("{}={} version {}", c.variable ? c.variable : "-",
                                         c.value ? c.value : "-", c.version);
    ASSERT_TRUE(r) << what << ": " << r.error().text();
    EXPECT_FALSE(*r) << what;
    EXPECT_EQ(host.server().requestCount() - before, c.requests) << what;
    EXPECT_TRUE(notices.empty()) << what;
    expectUntouched(what);
  }
}

TEST_F(UpdaterTest, EverythingBeforeANewerVersionIsQuiet) {
  test::LocalHttpServer plain;  // a manifest over plain HTTP must never be read
  // The version goes in as raw JSON, so callers bring their own quotes. That is how the case with
  // a bare number is made.
  auto json = [](const std::string& version) {
    return Reply::text(R"({"version":)" + version + R"(,"assets":{}})");
  };
  Reply notFound;
  notFound.status = 404;
  Reply html = Reply::text("<!doctype html><html><body>Downloads</body></html>");
  html.headers = {{"Content-Type", "text/html"}};
  Reply serverError;
  serverError.status = 500;
  // A version that would count as newer, so using the body in spite of the status would show up as
  // a notice.
  serverError.body = R"({"version":"9.9.9"})";
  Reply toPlain;
  toPlain.status = 302;
  toPlain.headers = {{"Location", plain.url("/manifest.json")}};
  Reply slow = json(R"("9.9.9")");
  // Far above the limit of 300 ms set for each case below.
  slow.headDelay = 2s;

  struct Case {
    const char* what;
    Reply reply;
  };
  const Case cases[] = {
      {"404", notFound},
      {"html", html},
      {"500 with a manifest", serverError},
      {"redirect to http", toPlain},
      {"slower than the limit", slow},
      {"v in front", json(R"("v1.2.0")")},
      {"two parts", json(R"("1.2")")},
      {"four parts", json(R"("1.2.3.4")")},
      {"pre-release", json(R"("1.2.3-rc1")")},
      {"empty version", json(R"("")")},
      {"no version", Reply::text(R"({"assets":{}})")},
      {"version as a number", json("120")},
      {"older", json(R"("1.1.8")")},
      {"equal", json(R"("1.1.9")")},
      {"equal with leading zeros", json(R"("01.001.009")")},
  };
  for (const auto& c : cases) {
    host.setReply("/manifest.json", c.reply);
    UpdateContext ctx = context();
    ctx.manifestTimeout = 300ms;
    auto r = check(ctx);
    // A manifest that cannot be fetched or understood counts as no update, not as an error, so the
    // program starts as usual.
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_FALSE(*r) << c.what;
    // The message part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(notices.empty()) << c.what << ": " << notices.front();
    expectUntouched(c.what);
  }
  // One request per case: a failed fetch is not tried again.
  EXPECT_EQ(host.count("/manifest.json"), std::size(cases));

  // A manifest URL that is not https is refused before any request.
  UpdateContext ctx = context();
  ctx.manifestURL = plain.url("/manifest.json");
  auto r = check(ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  // The server has been counting since the start of the test, so this covers the redirect case
  // above as well.
  EXPECT_EQ(plain.requestCount(), 0u);
  EXPECT_TRUE(notices.empty());
}

TEST_F(UpdaterTest, ManifestRequestAndTheDefaultURL) {
  host.publish("1.1.9", kAsset, "same version");
  UpdateContext ctx = context();
  // With an empty manifestURL the default one is used.
  ctx.manifestURL = "";
  ctx.defaultManifestURL = host.url("/manifest.json");
  auto r = check(ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  auto got = host.server().waitRequest(0);
  ASSERT_TRUE(got);
  // The whole request is compared, so one more header, or a different order, fails the test.
  EXPECT_EQ(got->raw, fmt::format("GET /manifest.json HTTP/1.1\r\nHost: {}\r\n"
                                  "User-Agent: portwick-updater\r\n\r\n",
                                  host.server().address()));
}

TEST_F(UpdaterTest, NewerVersionWithoutAnAssetForThisSystem) {
  // Three ways to have no asset: linux/amd64 has no entry, darwin/amd64 has one with an empty URL,
  // and windows/arm64 finds windows only under the other architecture.
  host.setManifest(
      R"({"version":"1.2.0","assets":{"portwick-windows-amd64.exe":"https://127.0.0.1:1/w",)"
      R"("portwick-linux-arm64":"https://127.0.0.1:1/a","portwick-darwin-amd64":""}})");
  struct Case {
    const char* os;
    const char* arch;
  };
  for (const Case c : {Case{"linux", "amd64"}, Case{"darwin", "amd64"}, Case{"windows", "arm64"}}) {
    notices.clear();
    UpdateContext ctx = context();
    ctx.os = c.os;
    ctx.arch = c.arch;
    auto r = check(ctx);
    ASSERT_FALSE(r) << c.os << "/" << c.arch;
    EXPECT_EQ(r.error().text(),
              fmt::format("no downloadable asset for {}/{} in release manifest", c.os, c.arch));
    // The newer version is announced before its asset is looked up, so the user sees the notice
    // even though the update then fails.
    EXPECT_EQ(notices, std::vector<std::string>{kAvailable});
    expectUntouched(c.os);
  }
}

TEST_F(UpdaterTest, VerifiedReplacementTakesThePlaceOfTheProgram) {
  // A little over 300 KiB, so that it goes out in 19 pieces of at most 16 KiB.
  const std::string program = "#!/bin/sh\necho new\n" + test::patternBody(300 * 1024);
  SigningKey key;
  // The build key as a release tool prints it: DER SubjectPublicKeyInfo, not the raw key.
  std::string derKey;
  // The length is given because the bytes include a zero, where a plain C string would end. That
  // zero has to stay in front of the raw key.
  appendBase64(derKey, std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                           *decodeBase64(key.publicKeyBase64()));
  struct Case {
    const char* what;
    const SigningKey* key;
    std::string buildKey;
  };
  // The raw and the wrapped form of the key must verify the same signature.
  for (const Case& c :
       {Case{"digest only", nullptr, ""}, Case{"signed", &key, key.publicKeyBase64()},
        Case{"signed, DER build key", &key, derKey}}) {
    // The round before replaced the program, so the old one is put back first.
    test::writeFile(exe, kOldProgram);
    notices.clear();
    host.publish("1.2.0", kAsset, program, c.key);
    // Sent in small pieces, so the file is written as the body arrives.
    Reply asset = Reply::text(program);
    asset.piece = 16 * 1024;
    // Must follow publish(), because it replaces the reply at the asset's path with one sent in
    // pieces.
    host.setReply("/" + kAsset, asset);
    const std::size_t before = host.server().requestCount();
    UpdateContext ctx = context();
    ctx.publicKey = c.buildKey;
    auto r = check(ctx);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_TRUE(*r) << c.what;
    EXPECT_EQ(notices, (std::vector<std::string>{
                           kAvailable, downloading("/" + kAsset),
                           "portwick update downloaded. Restarting with the new version..."}));
    EXPECT_EQ(folder(), std::vector<std::string>{"portwick"}) << c.what;
    // Compared inside EXPECT_TRUE so that a failure does not print both programs in full.
    EXPECT_TRUE(test::readFile(exe) == program) << c.what;
    struct stat st {};
    ASSERT_EQ(stat(exe.c_str(), &st), 0);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits as well, so the test also shows
    // that none of them is set.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << c.what;
    // The download sends no header of its own.
    auto got = host.server().waitRequest(before + 1);
    // Counted from before, request 0 of this round fetched the manifest and request 1 the asset.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw,
              fmt::format("GET /{} HTTP/1.1\r\nHost: {}\r\n\r\n", kAsset, host.server().address()));
  }
}

TEST_F(UpdaterTest, ProgramInstalledByAPackageManagerIsLeftToIt) {
  host.publish("1.2.0", kAsset, "new program");
  test::TempDir lists;
  // Names a path that only resembles the program's, so it must not count as a match.
  const std::string other = lists.path() + "/other.list";
  const std::string ours = lists.path() + "/portwick.list";
  test::writeFile(other, "/usr\n/usr/bin\n/usr/bin/portwick-not\n");
  // The path is a whole line of the list, the last one here, without a line break.
  test::writeFile(ours, "/.\n/usr/share/man/man1/portwick.1.gz\n" + exe);

  UpdateContext ctx = context();
  // The match comes last, so the search has to get past a list that does not exist and one that
  // names other files.
  ctx.packageFileLists = {lists.path() + "/missing.list", other, ours};
  auto r = check(ctx);
  ASSERT_TRUE(r) << r.error().text();
  // A packaged program is no error: the user gets a notice that names the package manager, and the
  // asset is not requested.
  EXPECT_FALSE(*r);
  EXPECT_EQ(notices, std::vector<std::string>{
                         "portwick update available: 1.1.9 -> 1.2.0; this copy was installed "
                         "by the package manager, which updates it"});
  EXPECT_EQ(host.count("/" + kAsset), 0u);
  expectUntouched("a packaged program");

  // Lists that do not name this program leave the update to go ahead.
  notices.clear();
  ctx.packageFileLists = {other};
  r = check(ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(notices.front(), kAvailable);
}

TEST_F(UpdaterTest, AssetBehindAnHttpsRedirect) {
  const std::string program = "#!/bin/sh\necho moved\n";
  host.publish("1.2.0", kAsset, program);
  // Replaces the manifest from publish(). Its asset URL is /latest, which redirects to the
  // published asset, while the digest is that of the final bytes. Doubled braces stand for single
  // ones in the format text.
  host.setManifest(fmt::format(R"({{"version":"1.2.0","assets":{{"{0}":"{1}"}},)"
                               R"("sha256":{{"{0}":"{2}"}}}})",
                               kAsset, host.url("/latest"), test::sha256Hex(program)));
  Reply moved;
  moved.status = 302;
  // The target has no host, so it must be resolved against the URL that was requested.
  moved.headers = {{"Location", "/" + kAsset}};
  // If these bytes were taken for the asset, or written ahead of it, the digest would not match.
  moved.body = "the redirect's own body is not the asset";
  host.setReply("/latest", moved);
  auto r = check();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(test::readFile(exe), program);
  EXPECT_EQ(folder(), std::vector<std::string>{"portwick"});
}

TEST_F(UpdaterTest, TamperedAssetsAreNeverInstalled) {
  const std::string program = "#!/bin/sh\necho genuine\n";
  const std::string tampered = "#!/bin/sh\necho tampered\n";
  SigningKey key;
  SigningKey otherKey;
  const std::string url = host.url("/" + kAsset);
  // The extra text brings its own leading comma, so an empty one still gives valid JSON with no
  // digest and no signature.
  auto manifest = [&](const std::string& extra) {
    return fmt::format(R"({{"version":"1.2.0","assets":{{"{}":"{}"}}{}}})", kAsset, url, extra);
  };
  auto digest = [&](const std::string& bytes) {
    return fmt::format(R"(,"sha256":{{"{}":"{}"}})", kAsset, test::sha256Hex(bytes));
  };
  auto signature = [&](const std::string& sig) {
    return fmt::format(R"(,"signatures":{{"{}":"{}"}})", kAsset, sig);
  };
  struct Case {
    const char* what;
    std::string manifest;
    std::string buildKey;
    std::string error;
    bool downloads;
  };
  // Names the digest of the bytes received first and the one from the manifest second.
  const std::string downloaded = "sha256 of downloaded " + kAsset + " is " +
                                 test::sha256Hex(tampered) + ", release manifest says " +
                                 test::sha256Hex(program);
  const std::string badSignature =
      "signature of downloaded " + kAsset + " does not verify with the release key";
  // The host serves the tampered bytes in every case. Where the signature is to decide, the
  // manifest carries their digest, so the digest check passes first. Where both could speak, as in
  // the second case, a wrong digest fails the update even though the signature is valid.
  const Case cases[] = {
      {"digest mismatch", manifest(digest(program)), "", downloaded, true},
      {"digest mismatch with a valid signature of the served bytes",
       manifest(digest(program) + signature(key.sign(tampered))), key.publicKeyBase64(), downloaded,
       true},
      {"no digest", manifest(""), "", "no sha256 digest for " + kAsset + " in release manifest",
       false},
      {"digest for another asset", manifest(R"(,"sha256":{"portwick-linux-arm64":"00"})"), "",
       "no sha256 digest for " + kAsset + " in release manifest", false},
      {"no signature", manifest(digest(tampered)), key.publicKeyBase64(),
       "no signature for " + kAsset + " in release manifest", false},
      {"signature by another key", manifest(digest(tampered) + signature(otherKey.sign(tampered))),
       key.publicKeyBase64(), badSignature, true},
      {"signature of other bytes", manifest(digest(tampered) + signature(key.sign(program))),
       key.publicKeyBase64(), badSignature, true},
      {"signature not base64", manifest(digest(tampered) + signature("not*base64")),
       key.publicKeyBase64(),
       "signature for " + kAsset + " in release manifest is not a base64 Ed25519 signature", false},
      {"malformed build key", manifest(digest(tampered) + signature(key.sign(tampered))),
       "c2hvcnQ=", "the build's release signing key is not a base64 Ed25519 public key", false},
  };
  host.setReply("/" + kAsset, Reply::text(tampered));
  for (const auto& c : cases) {
    notices.clear();
    host.setManifest(c.manifest);
    const std::size_t before = host.count("/" + kAsset);
    UpdateContext ctx = context();
    ctx.publicKey = c.buildKey;
    auto r = check(ctx);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    // Whatever can be told from the manifest and the build key alone is refused before the
    // download: a missing digest, a missing or malformed signature, a malformed key. Only a
    // comparison with the actual bytes costs a request.
    EXPECT_EQ(host.count("/" + kAsset) - before, c.downloads ? 1u : 0u) << c.what;
    std::vector<std::string> expected{kAvailable};
    // The download notice is expected just where a request is made.
    if (c.downloads) expected.push_back(downloading("/" + kAsset));
    EXPECT_EQ(notices, expected) << c.what;
    expectUntouched(c.what);
  }
}

TEST_F(UpdaterTest, FailedDownloadsLeaveNothingBehind) {
  test::LocalHttpServer plain;
  const std::string body = test::patternBody(256 * 1024);
  Reply notFound;
  notFound.status = 404;
  notFound.body = "a body that must not be kept";
  Reply broken = Reply::text(body);
  broken.piece = 16 * 1024;
  // The connection ends after half of the 256 KiB, so part of the file has already arrived when
  // the error comes.
  broken.breakAfter = 128 * 1024;
  Reply slow = Reply::text(body);
  slow.piece = 8 * 1024;
  slow.pieceDelay = 50ms;  // about 1.6 s in all, against a limit of 300 ms
  Reply toPlain;
  toPlain.status = 302;
  toPlain.headers = {{"Location", plain.url("/asset")}};

  // The reply is empty where the URL does not lead to the host. A plain string as the error
  // matches the whole text, while StartsWith and HasSubstr leave out wording that can vary.
  struct Case {
    const char* what;
    std::string url;
    std::optional<Reply> reply;
    ::testing::Matcher<std::string> error;
  };
  const std::string assetURL = host.url("/asset");
  const std::string get = fmt::format("GET \"{}\": ", assetURL);
  const Case cases[] = {
      {"404", assetURL, notFound, "download failed with status 404 Not Found"},
      {"connection broken during the body", assetURL, broken, StartsWith(get)},
      {"slower than the limit", assetURL, slow,
       get + "time limit of 300ms exceeded while reading the response body"},
      {"redirect to http", assetURL, toPlain, AllOf(StartsWith(get), HasSubstr("refused"))},
      {"plain http", plain.url("/asset"), std::nullopt, HasSubstr("unsupported protocol scheme")},
  };
  for (const auto& c : cases) {
    notices.clear();
    // The digest is that of the full body, so no case can fail merely for lack of one.
    host.setManifest(fmt::format(R"({{"version":"1.2.0","assets":{{"{0}":"{1}"}},)"
                                 R"("sha256":{{"{0}":"{2}"}}}})",
                                 kAsset, c.url, test::sha256Hex(body)));
    if (c.reply) host.setReply("/asset", *c.reply);
    UpdateContext ctx = context();
    ctx.downloadTimeout = 300ms;
    auto r = check(ctx);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().text(), c.error) << c.what;
    // The notice comes before the URL is tried, so it appears even for the plain HTTP address that
    // is then refused.
    EXPECT_EQ(notices,
              (std::vector<std::string>{kAvailable, "portwick downloading update: " + c.url}))
        << c.what;
    expectUntouched(c.what);
  }
  // Covers two cases: the redirect to plain HTTP, and the manifest that names such a URL itself.
  EXPECT_EQ(plain.requestCount(), 0u) << "a plain-HTTP asset was requested";
}

TEST_F(UpdaterTest, ReplacementThatCannotTakeThePlaceIsRemoved) {
  // A folder where the program file should be: the rename fails.
  std::filesystem::remove(exe);
  std::filesystem::create_directory(exe);
  // Published with its digest and without a signature, so the download passes its checks and the
  // failure comes only at the last step.
  host.publish("1.2.0", kAsset, "#!/bin/sh\n");
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("rename " + exe + ": "));
  // One name is left, so the downloaded file was removed after the rename failed.
  EXPECT_EQ(folder(), std::vector<std::string>{"portwick"});
  EXPECT_TRUE(std::filesystem::is_directory(exe));
}

}  // namespace
}  // namespace portwick::update
