/*
 * Turns differences between two unrelated clocks into ages by subtracting the smallest difference
 * seen.
 */
#include "tunnel/message_age.hpp"

#include <algorithm>

namespace portwick::tunnel {

std::chrono::microseconds MessageAges::note(Clock::time_point readAt,
                                            const protocol::Timestamp& stamp) {
  using std::chrono::microseconds;
  const auto stamped = stamp.instant();
  if (!stamped) return microseconds{0};
  const microseconds took = std::chrono::duration_cast<microseconds>(readAt.time_since_epoch()) -
                            stamped->time_since_epoch();
  // Differences of 500, 480 and 510 µs give ages 0, 0 and 30.
  quickest_ = quickest_ ? std::min(*quickest_, took) : took;
  return took - *quickest_;
}

}  // namespace portwick::tunnel
