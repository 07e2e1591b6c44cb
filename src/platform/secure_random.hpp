#pragma once

#include <span>

#include "common/result.hpp"

namespace portwick::platform {

// Fills `out` from the system's cryptographically secure random source. Fails only when
// that source cannot deliver (its error text says why).
Result<void> secureRandomBytes(std::span<unsigned char> out);

}  // namespace portwick::platform
