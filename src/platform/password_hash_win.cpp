#include "platform/password_hash.hpp"

namespace portwick::platform {

bool canCheckHash(std::string_view) { return false; }

Result<bool> passwordMatchesHash(std::string_view, std::string_view) {
  return fail("password hashes are not supported on Windows: give the password itself");
}

}  // namespace portwick::platform
