#include <fmt/format.h>

#include <algorithm>

#include "platform/secure_random.hpp"
#include "platform/windows_text.hpp"

// After <windows.h>, which it needs.
#include <bcrypt.h>

namespace portwick::platform {

Result<void> secureRandomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    // The system's preferred generator, no provider handle needed.
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return fail(fmt::format("secure random source: BCryptGenRandom failed (status 0x{:08x})",
                              static_cast<unsigned long>(status)));
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace portwick::platform
