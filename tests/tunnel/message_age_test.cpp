/*
 * Checks how old a message is judged to be when its sender's clock and ours share no origin. Each
 * case gives a fresh MessageAges a run of read times and stamps, and the smallest gap between the
 * two so far counts as age zero. A second test checks that an Arrival keeps ageing after it was
 * read.
 */
#include "tunnel/message_age.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace portwick::tunnel {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(MessageAgesTest, AgesCountFromTheQuickestMessage) {
  struct Note {
    milliseconds readAt;   // on our steady clock
    milliseconds stamped;  // on the server's clock, from some instant of its own
    bool stampless;        // the zero instant
    milliseconds age;      // expected
  };
  struct Case {
    const char* name;
    std::vector<Note> notes;
  };
  // In the quicker-message case, read time minus stamp gives -85000, -86000, -85500 and -45000 ms.
  // The second gap is the new minimum, so the last two ages are 500 and 41000 ms.
  const Case cases[] = {
      {"the first stamped message is on time", {{5000ms, 90000ms, false, 0ms}}},
      {"a later, slower message is as old as it is slower",
       {{5000ms, 90000ms, false, 0ms}, {46000ms, 91000ms, false, 40000ms}}},
      {"a quicker message becomes the measure for those after it",
       {{5000ms, 90000ms, false, 0ms},
        {6000ms, 92000ms, false, 0ms},
        {7000ms, 92500ms, false, 500ms},
        {50000ms, 95000ms, false, 41000ms}}},
      {"a message without a stamp has no age and changes nothing",
       {{5000ms, 90000ms, false, 0ms},
        {9000ms, 0ms, true, 0ms},
        {47000ms, 92000ms, false, 40000ms}}},
      {"a server clock far behind ours",
       {{3600000ms, 0ms, false, 0ms}, {3640000ms, 0ms, false, 40000ms}}},
      {"a server clock far ahead of ours",
       {{0ms, 3600000ms, false, 0ms}, {40000ms, 3600000ms, false, 40000ms}}},
  };
  const auto boot = MessageAges::Clock::time_point{} + 1000h;
  const auto serverEpoch = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
  for (const auto& c : cases) {
    // One per case, since the smallest gap is carried from note to note.
    MessageAges ages;
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      const Note& n = c.notes[i];
      protocol::Timestamp stamp;
      // Left alone, the default Timestamp is the one that counts as no stamp.
      if (!n.stampless) stamp = protocol::Timestamp::of(serverEpoch + n.stamped);
      EXPECT_EQ(ages.note(boot + n.readAt, stamp), microseconds(n.age)) << c.name << ", note " << i;
    }
  }
}

TEST(MessageAgesTest, AnArrivalAgesWhileItWaits) {
  const auto readAt = MessageAges::Clock::time_point{} + 1000h;
  const Arrival arrival{readAt, 2s};
  EXPECT_EQ(arrival.ageAt(readAt), microseconds(2s));
  EXPECT_EQ(arrival.ageAt(readAt + 250ms), microseconds(2250ms));
}

}  // namespace
}  // namespace portwick::tunnel
