/*
 * Ties a downloaded release file to what the manifest says about it, in two steps around the
 * download. expectedAsset collects the digest and, given a signing key, the decoded key and
 * signature; verifyReplacement then holds the file against them. An empty ExpectedAsset::publicKey
 * tells the second step that the digest alone decides.
 */
#include "update/verify.hpp"

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace portwick::update {

namespace {

// The DER SubjectPublicKeyInfo of an Ed25519 key is this prefix and the raw key.
constexpr std::string_view kEd25519InfoPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00",
                                              12);

// Takes both key forms: 12 prefix bytes and 32 key bytes make 44, which are cut down to the raw
// 32. Input of 44 bytes with another beginning is left whole and fails the size check below.
Result<std::string> decodePublicKey(std::string_view base64) {
  auto raw = decodeBase64(base64);
  if (raw && raw->size() == kEd25519InfoPrefix.size() + platform::kEd25519PublicKeySize &&
      raw->starts_with(kEd25519InfoPrefix)) {
    raw->erase(0, kEd25519InfoPrefix.size());
  }
  if (!raw || raw->size() != platform::kEd25519PublicKeySize) {
    return fail("the build's release signing key is not a base64 Ed25519 public key");
  }
  return std::move(*raw);
}

}  // namespace

Result<ExpectedAsset> expectedAsset(const releaseManifest& manifest, std::string_view assetName,
                                    std::string_view publicKeyBase64) {
  ExpectedAsset out;
  out.name = std::string(assetName);
  const auto digest = manifest.SHA256.find(out.name);
  if (digest == manifest.SHA256.end() || digest->second.empty()) {
    return fail(fmt::format("no sha256 digest for {} in release manifest", assetName));
  }
  out.sha256 = digest->second;
  if (publicKeyBase64.empty()) return out;

  auto key = decodePublicKey(publicKeyBase64);
  if (!key) return fail(std::move(key).error());
  out.publicKey = std::move(*key);
  // Once a key is set, a missing signature is an error; there is no falling back to the digest
  // alone.
  const auto sig = manifest.Signatures.find(out.name);
  if (sig == manifest.Signatures.end() || sig->second.empty()) {
    return fail(fmt::format("no signature for {} in release manifest", assetName));
  }
  auto raw = decodeBase64(sig->second);
  if (!raw || raw->size() != platform::kEd25519SignatureSize) {
    return fail(
        fmt::format("signature for {} in release manifest is not a base64 Ed25519 "
                    "signature",
                    assetName));
  }
  // Copied rather than moved: GCC 12 warns, wrongly, of an overread in the inlined move.
  out.signature.assign(raw->data(), raw->size());
  return out;
}

Result<void> verifyReplacement(const ExpectedAsset& expected, const Replacement& replacement) {
  // The digests are compared as text, so letter case counts. This needs no file access, since the
  // replacement carries its own digest.
  if (replacement.sha256 != expected.sha256) {
    return fail(fmt::format("sha256 of downloaded {} is {}, release manifest says {}",
                            expected.name, replacement.sha256, displayText(expected.sha256, 128)));
  }
  if (expected.publicKey.empty()) return {};
  // An error means the read failed, while an empty optional means the file no longer exists; both
  // refuse the replacement.
  auto bytes = platform::readFileIfExists(replacement.path, kMaxReleaseAsset);
  if (!bytes) return fail(std::move(bytes).error());
  if (!*bytes) return fail(fmt::format("read {}: file is gone", replacement.path));
  if (auto ok = platform::verifyEd25519(expected.publicKey, expected.signature, **bytes); !ok) {
    return fail(fmt::format("signature of downloaded {} does not verify with the release key",
                            expected.name));
  }
  return {};
}

}  // namespace portwick::update
