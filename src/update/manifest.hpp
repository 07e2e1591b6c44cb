#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace portwick::update {

// The release manifest: the newest version and, per release asset name, where to download
// it, its SHA-256 digest (lower-case hex) and its Ed25519 signature (base64). Other keys
// are ignored.
struct releaseManifest {
  std::string Version;                            // "version"
  std::map<std::string, std::string> Assets;      // "assets": name to download URL
  std::map<std::string, std::string> SHA256;      // "sha256": name to digest
  std::map<std::string, std::string> Signatures;  // "signatures": name to signature
};

// A manifest is a few hundred bytes; this keeps a wrong URL from filling memory.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
// Redirects followed, for the manifest and the asset alike.
inline constexpr int kMaxRedirects = 10;

// Reads the first JSON value of `body` into a manifest (anything after it is ignored).
// Keys match their fields in any letter case; null leaves a field empty. Fails on
// malformed JSON and on values of the wrong kind.
Result<releaseManifest> decodeManifest(std::string_view body);

// This build's operating-system and architecture identifiers, named as release assets
// name them ("linux", "windows", "darwin"; "amd64", "arm64").
std::string_view buildOS();
std::string_view buildArch();

// "portwick-<os>-<arch>", with ".exe" for windows.
std::string releaseAssetName(std::string_view os, std::string_view arch);

}  // namespace portwick::update
