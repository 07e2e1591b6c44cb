#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "common/result.hpp"
#include "http/client.hpp"
#include "update/manifest.hpp"

namespace portwick::update {

using namespace std::chrono_literals;

// Whole-request limit for the manifest.
inline constexpr std::chrono::milliseconds kManifestTimeout = 8s;

// GETs the manifest at `url` (https only, also after every redirect) with User-Agent
// "portwick-updater" within `timeout`. A status other than 200 fails with "manifest
// request failed with status <status text>"; transport errors come back as the HTTP
// client gives them.
boost::asio::awaitable<Result<releaseManifest>> fetchManifest(
    http::Client& client, std::string url, std::chrono::milliseconds timeout = kManifestTimeout);

}  // namespace portwick::update
