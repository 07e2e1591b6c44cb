// The cryptographic primitives over OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <memory>

#include "platform/crypto.hpp"
#include "platform/crypto_backend.hpp"

namespace portwick::platform {

// The context lives as long as its Sha256 object. Once ok is false it stays false, so one failed
// step turns the later ones into no-ops and finish() returns zeros.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ok =
      state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

// Defaulted here, not in the header, because unique_ptr needs the complete State to delete it. A
// moved-from object holds a null state_, which update() and finish() would dereference; it may
// only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (state_->ok && !bytes.empty()) {
    state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int size = 0;
  // A digest that could not be computed stays all zero, which matches no real one.
  if (state_->ok && EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &size) != 1) out.fill(0);
  // A second finish() returns zeros instead of using the finalized context.
  state_->ok = false;
  return out;
}

Result<void> verifyEd25519Sized(std::string_view publicKey, std::string_view signature,
                                std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      &EVP_PKEY_free);
  if (key == nullptr) return fail("invalid Ed25519 public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; the message therefore goes
  // in whole, in one call.
  if (ctx == nullptr ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("Ed25519 verification could not start");
  }
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // Only 1 means valid; 0 and negative results are both refused.
  if (ok != 1) return fail("signature does not verify");
  return {};
}

}  // namespace portwick::platform
