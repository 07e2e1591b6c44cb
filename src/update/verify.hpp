#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"

// A release asset is installed only when the manifest vouches for its exact bytes.
namespace portwick::update {

// What the manifest says one asset must be.
struct ExpectedAsset {
  std::string name;
  std::string sha256;     // lower-case hex
  std::string publicKey;  // raw Ed25519 key; empty when the build requires no signature
  std::string signature;  // raw, when publicKey is set
};

// Gathers the digest (always required) and, when the build has a signing key
// (`publicKeyBase64`, a raw 32-byte Ed25519 key or its DER SubjectPublicKeyInfo, in
// base64), the signature of `assetName` from the manifest. Fails when one is missing or
// malformed, before anything is downloaded.
Result<ExpectedAsset> expectedAsset(const releaseManifest& manifest, std::string_view assetName,
                                    std::string_view publicKeyBase64);

// Checks the downloaded file against `expected`: its digest, then its signature (reading
// the file back, as an Ed25519 signature covers the whole message at once).
Result<void> verifyReplacement(const ExpectedAsset& expected, const Replacement& replacement);

}  // namespace portwick::update
