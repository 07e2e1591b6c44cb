#include "protocol/attach_line_end.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portwick::protocol {
namespace {

TEST(AttachLineEndTest, TakesTheFirstLineFeedOnceHoweverTheBytesAreSplit) {
  struct Case {
    std::vector<std::string> chunks;  // as the data connection delivers them
    std::string want;                 // what the stream receives
  };
  const Case cases[] = {
      {{"\nhello"}, "hello"},          // with the message's last bytes
      {{"", "\n", "hello"}, "hello"},  // late, on its own
      {{"", "\nhi", "\n"}, "hi\n"},    // late, with data; later line feeds are data
      {{"hello\n"}, "hello\n"},        // none: the stream starts at once
      {{"\n\nx"}, "\nx"},              // only one belongs to the message
      {{"", ""}, ""},                  // nothing arrived yet
  };
  for (const auto& c : cases) {
    AttachLineEnd rule;
    std::string got;
    for (const auto& chunk : c.chunks) got += rule.strip(chunk);
    EXPECT_EQ(got, c.want) << "chunks " << testing::PrintToString(c.chunks);
  }
}

}  // namespace
}  // namespace portwick::protocol
