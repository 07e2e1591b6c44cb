#pragma once

#include <chrono>
#include <optional>

#include "protocol/message.hpp"

namespace portwick::tunnel {

// Judges how long the messages of one control connection took to reach us, from the time
// stamps that the server writes on them. The server's clock and ours may differ by any
// amount, so no stamp is compared with our clock directly: the quickest message so far
// (the least difference between when we read it and its stamp) counts as on time, and a
// message is as old as its own difference exceeds that one. A message that sat in our
// socket while this process was stopped comes out old, whether the server's clock runs
// ahead of ours or behind it. Our side of the difference is the steady clock, so a step
// of our wall clock makes no message old.
class MessageAges {
 public:
  using Clock = std::chrono::steady_clock;

  // Notes a message read at `readAt` with the server's stamp `stamp` and returns its age:
  // zero for the quickest message so far, and for one without a stamp (the zero instant),
  // which says nothing and is not counted.
  std::chrono::microseconds note(Clock::time_point readAt, const protocol::Timestamp& stamp);

 private:
  // The least (read time - stamp) so far, as a count on the two clocks' own epochs.
  std::optional<std::chrono::microseconds> quickest_;
};

// When a message was read and how old it was then.
struct Arrival {
  MessageAges::Clock::time_point readAt;
  std::chrono::microseconds age{0};

  // Its age at `now`: the age it arrived with plus the time since it was read.
  std::chrono::microseconds ageAt(MessageAges::Clock::time_point now) const {
    return age + std::chrono::duration_cast<std::chrono::microseconds>(now - readAt);
  }
};

}  // namespace portwick::tunnel
