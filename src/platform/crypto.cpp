/*
 * Holds the parts that no cryptography library is needed for: hex output, and the size checks that
 * stand before verifyEd25519Sized.
 */
#include "platform/crypto.hpp"

#include <fmt/format.h>

#include "platform/crypto_backend.hpp"

namespace portwick::platform {

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, byte 0xE9 would be negative and index before kDigits; unsigned, it
    // gives "e9".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<void> verifyEd25519(std::string_view publicKey, std::string_view signature,
                           std::string_view message) {
  // The backend relies on both checks: libsodium's verify call receives neither length.
  if (publicKey.size() != kEd25519PublicKeySize) {
    return fail(fmt::format("an Ed25519 public key has {} bytes, not {}", kEd25519PublicKeySize,
                            publicKey.size()));
  }
  if (signature.size() != kEd25519SignatureSize) {
    return fail(fmt::format("an Ed25519 signature has {} bytes, not {}", kEd25519SignatureSize,
                            signature.size()));
  }
  return verifyEd25519Sized(publicKey, signature, message);
}

}  // namespace portwick::platform
