#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/client.hpp"

namespace portwick::update {

using namespace std::chrono_literals;

// The release manifest: the newest version and, per release asset name, where to download
// it, its SHA-256 digest (lower-case hex) and its Ed25519 signature (base64). Other keys
// are ignored.
struct releaseManifest {
  std::string Version;                            // "version"
  std::map<std::string, std::string> Assets;      // "assets": name to download URL
  std::map<std::string, std::string> SHA256;      // "sha256": name to digest
  std::map<std::string, std::string> Signatures;  // "signatures": name to signature
};

// Whole-request limit for the manifest.
inline constexpr std::chrono::milliseconds kManifestTimeout = 8s;
// A manifest is a few hundred bytes; this keeps a wrong URL from filling memory.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
// Redirects followed, for the manifest and the asset alike.
inline constexpr int kMaxRedirects = 10;

// Reads the first JSON value of `body` into a manifest (anything after it is ignored).
// Keys match their fields in any letter case; null leaves a field empty. Fails on
// malformed JSON and on values of the wrong kind.
Result<releaseManifest> decodeManifest(std::string_view body);

// GETs the manifest at `url` (https only, also after every redirect) with User-Agent
// "portwick-updater" within `timeout`. A status other than 200 fails with "manifest
// request failed with status <status text>"; transport errors come back as the HTTP
// client gives them.
boost::asio::awaitable<Result<releaseManifest>> fetchManifest(
    http::Client& client, std::string url, std::chrono::milliseconds timeout = kManifestTimeout);

// This build's operating-system and architecture identifiers, named as release assets
// name them ("linux", "windows", "darwin"; "amd64", "arm64").
std::string_view buildOS();
std::string_view buildArch();

// "portwick-<os>-<arch>", with ".exe" for windows.
std::string releaseAssetName(std::string_view os, std::string_view arch);

}  // namespace portwick::update
