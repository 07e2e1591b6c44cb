#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

// The few cryptographic primitives the program needs, behind one small interface so that
// each system can bring its own library.
namespace portwick::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over bytes that arrive piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything given so far; the object is then spent.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal, two digits per byte.
std::string hexLower(std::string_view bytes);
inline std::string hexLower(const Sha256Digest& d) {
  return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Checks the Ed25519 signature `signature` (64 bytes) of `message` under the raw public
// key `publicKey` (32 bytes). Fails with "signature does not verify" when it is not
// valid, and with a text naming the fault for keys or signatures of the wrong size.
Result<void> verifyEd25519(std::string_view publicKey, std::string_view signature,
                           std::string_view message);

}  // namespace portwick::platform
