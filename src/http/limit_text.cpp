/*
 * Turns limits into the words of error messages, taking a larger unit only when it divides the
 * value exactly, so that no number is rounded.
 */
#include "http/limit_text.hpp"

#include <fmt/format.h>

namespace portwick::http {

std::string byteCountText(std::size_t n) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  // 1049600 is 1 MiB and 1 KiB, so it falls through to "1025 KiB"; 0 gives "0 bytes".
  if (n >= kMiB && n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  if (n >= kKiB && n % kKiB == 0) return fmt::format("{} KiB", n / kKiB);
  return fmt::format("{} bytes", n);
}

std::string durationText(std::chrono::milliseconds d) {
  // 1500 stays "1500ms"; 0 gives "0s".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

Error bodyTooLarge(std::size_t bound) {
  return Error(fmt::format("response body exceeds {}", byteCountText(bound)),
               Error::Kind::TooLarge);
}

std::string timeLimitText(std::chrono::milliseconds limit, bool headArrived) {
  return fmt::format("time limit of {} exceeded while {}", durationText(limit),
                     headArrived ? "reading the response body" : "awaiting the response head");
}

}  // namespace portwick::http
