#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "common/result.hpp"
#include "http/client.hpp"

namespace portwick::update {

using namespace std::chrono_literals;

// Limit for the whole download, body included.
inline constexpr std::chrono::milliseconds kDownloadTimeout = 30s;
// Far beyond any release of the program; a larger body is refused as it arrives.
inline constexpr std::size_t kMaxReleaseAsset = std::size_t{256} << 20;

// A downloaded release asset, not yet checked.
struct Replacement {
  std::string path;    // "portwick-update-<n>" beside the executable
  std::string sha256;  // of the bytes written, lower-case hex
};

// GETs `assetURL` (https only, also after every redirect; no header of its own) within
// `timeout` for the whole transfer and streams a 200 reply's body into a new file
// "portwick-update-<n>" in the folder of `executablePath`, hashing it on the way.
// A status other than 200 fails with "download failed with status <status text>" and
// creates nothing; on any failure after the file was created it is deleted again.
// Transport errors come back as the HTTP client gives them, file errors as the system's.
boost::asio::awaitable<Result<Replacement>> downloadReplacement(
    http::Client& client, std::string assetURL, std::string executablePath,
    std::chrono::milliseconds timeout = kDownloadTimeout);

}  // namespace portwick::update
