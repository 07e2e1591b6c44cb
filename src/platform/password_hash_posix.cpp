#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/password_hash.hpp"

namespace portwick::platform {

namespace {

// `password` hashed with the salt and cost of `hash`; empty when `hash` cannot be used so.
std::string hashLike(std::string_view password, std::string_view hash) {
  const std::string setting(hash);
  if (crypt_checksalt(setting.c_str()) != CRYPT_SALT_OK) return {};
  // The work area is large (about 32 KiB): on the heap, and wiped with the password in it.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::string result = out != nullptr && out[0] != '*' ? std::string(out) : std::string();
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

bool canCheckHash(std::string_view hash) {
  // A whole hash makes one of its own length; a cut or mangled one does not.
  const std::string made = hashLike("", hash);
  return !made.empty() && made.size() == hash.size();
}

Result<bool> passwordMatchesHash(std::string_view password, std::string_view hash) {
  const std::string made = hashLike(password, hash);
  if (made.empty()) return fail("this kind of password hash is not supported here");
  // The hash matches when the whole text does, compared in the same time whatever it holds.
  if (made.size() != hash.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < made.size(); ++i) {
    diff |= static_cast<unsigned char>(made[i] ^ hash[i]);
  }
  return diff == 0;
}

}  // namespace portwick::platform
