#pragma once

#include <string_view>

#include "common/result.hpp"

namespace portwick::platform {

// Whether `password` matches `hash`, a crypt(3) hash as htpasswd and mkpasswd make them
// (bcrypt "$2b$"/"$2y$", yescrypt "$y$", SHA-512 "$6$"). Takes as long as the hash asks
// for (milliseconds): keep it off the event loop. Fails when this system cannot check such
// a hash at all ("... hashes are not supported here").
Result<bool> passwordMatchesHash(std::string_view password, std::string_view hash);

// Whether this system can check hashes of the kind `hash` is (its prefix).
bool canCheckHash(std::string_view hash);

}  // namespace portwick::platform
