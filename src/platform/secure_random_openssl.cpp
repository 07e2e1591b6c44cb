/*
 * Fills the span from OpenSSL's generator in pieces, because RAND_bytes takes its length as an
 * int; an empty span succeeds at once.
 */
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/secure_random.hpp"

namespace portwick::platform {

Result<void> secureRandomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char why[256] = "no reason given";
      if (const unsigned long code = ERR_get_error(); code != 0) {
        ERR_error_string_n(code, why, sizeof why);
      }
      // Drops further queued errors, so that a later OpenSSL call on this thread does not report
      // them.
      ERR_clear_error();
      return fail(fmt::format("secure random source: {}", why));
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace portwick::platform
