// The cryptographic primitives on Windows: SHA-256 from the system's CNG (BCrypt),
// Ed25519 signatures from libsodium, which the system lacks.
#include <sodium.h>

#include "platform/crypto.hpp"
#include "platform/crypto_backend.hpp"
#include "platform/windows_text.hpp"

// After <windows.h>, which it needs.
#include <bcrypt.h>

namespace portwick::platform {

namespace {

// The SHA-256 provider, opened once for the life of the process.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      h = nullptr;
    }
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const BCRYPT_ALG_HANDLE alg = sha256Provider();
  state_->ok = alg != nullptr &&
               BCRYPT_SUCCESS(BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  while (state_->ok && !bytes.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    state_->ok = BCRYPT_SUCCESS(BCryptHashData(
        state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0));
    bytes.remove_prefix(n);
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  // A digest that could not be computed stays all zero, which matches no real one.
  if (state_->ok &&
      !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0))) {
    out.fill(0);
  }
  state_->ok = false;
  return out;
}

Result<void> verifyEd25519Sized(std::string_view publicKey, std::string_view signature,
                                std::string_view message) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return fail("Ed25519 verification could not start");
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(),
                                  reinterpret_cast<const unsigned char*>(publicKey.data())) != 0) {
    return fail("signature does not verify");
  }
  return {};
}

}  // namespace portwick::platform
