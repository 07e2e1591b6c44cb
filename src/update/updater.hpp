#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "http/client.hpp"
#include "update/download.hpp"
#include "update/manifest_fetch.hpp"

namespace portwick::update {

// What one update check depends on. MaybeAutoUpdate fills it from the build and the
// running program; tests fill it themselves.
struct UpdateContext {
  std::string version;
  std::string manifestURL;
  // Used when manifestURL is empty.
  std::string defaultManifestURL;
  std::string os{buildOS()};
  std::string arch{buildArch()};
  // The release signing key (base64 Ed25519); empty: the digest alone vouches for an asset.
  std::string publicKey;
  // The program file to replace; empty: the running program's.
  std::string executable;
  // Package managers' lists of the files they installed, one path per line (dpkg's
  // /var/lib/dpkg/info/portwick.list). A program named in one is the package manager's to
  // update: the check then says so once instead of replacing it.
  std::vector<std::string> packageFileLists;
  std::chrono::milliseconds manifestTimeout = kManifestTimeout;
  std::chrono::milliseconds downloadTimeout = kDownloadTimeout;
  // Receives each notice line (without its line break); by default standard error.
  std::function<void(const std::string& line)> notice;
};

// The update check, on `client`'s executor. Quiet (false, no error, no request) when
// PORTWICK_DISABLE_AUTO_UPDATE or PORTWICK_AUTO_UPDATED is exactly "1" or the version is
// empty or "dev"; quiet as well for every failure before a newer version is known (the
// manifest, its version, an older or equal one). A program that a package manager
// installed (see UpdateContext::packageFileLists) is not replaced: one notice says that
// the newer version comes from the package manager, and the result is false. Once a
// newer version is announced for any other program,
// failures are returned: no asset for this system, no digest (or, with a signing key, no
// valid signature) for it, the download, a digest or signature that does not match
// (the replacement is then deleted), and putting the replacement in place. True when the
// replacement is in place: on Windows a swap script will move it there and restart the
// program once this process has ended; elsewhere it has replaced the program file and
// RestartUpdated starts it.
boost::asio::awaitable<Result<bool>> autoUpdate(http::Client& client,
                                                const std::vector<std::string>& args,
                                                const UpdateContext& ctx);

// Runs autoUpdate to its end on an event loop of its own.
Result<bool> runAutoUpdate(const std::vector<std::string>& args, const UpdateContext& ctx);

// The update check run at every start, with `args` the process's arguments (its own path
// first), the build's version and manifest URL (empty: the build's default). True when a
// replacement is in place and the process must hand over to it now; never true together
// with an error.
Result<bool> MaybeAutoUpdate(const std::vector<std::string>& args, std::string_view version,
                             std::string_view manifestURL);

// Where a replacement takes over inside this process: true off Windows.
#ifdef _WIN32
inline constexpr bool kRestartsInPlace = false;
#else
inline constexpr bool kRestartsInPlace = true;
#endif

// Starts the replaced program file in this process (same process, same terminal) with
// `args` and PORTWICK_AUTO_UPDATED=1, so that it does not check again. Returns only when
// that fails, with the error.
Error RestartUpdated(const std::vector<std::string>& args);

}  // namespace portwick::update
