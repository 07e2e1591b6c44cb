#pragma once

#include <string_view>

#include "common/result.hpp"

// What each system's cryptography library provides behind crypto.hpp.
namespace portwick::platform {

// verifyEd25519 once the key (32 bytes) and the signature (64 bytes) have their sizes.
Result<void> verifyEd25519Sized(std::string_view publicKey, std::string_view signature,
                                std::string_view message);

}  // namespace portwick::platform
