#include "common/text.hpp"

#include <gtest/gtest.h>

namespace portwick {
namespace {

TEST(QuoteTest, EscapesLikeAQuotedValue) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Utf8Test, InvalidBytesBecomeOneReplacementEach) {
  struct Case {
    std::string in, want;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // valid euro sign
      {"\xe2\x82"
       "A",
       fffd + fffd + "A"},                              // truncated sequence
      {"\xed\xa0\x80", fffd + fffd + fffd},             // encoded surrogate
      {"\xc0\xaf", fffd + fffd},                        // overlong
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},         // valid four-byte
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.want);
}

TEST(TextTest, TrimOneDot) {
  EXPECT_EQ(trimOneDot("a.b."), "a.b");
  EXPECT_EQ(trimOneDot("a.."), "a.");
  EXPECT_EQ(trimOneDot("a"), "a");
  EXPECT_EQ(trimOneDot(""), "");
}

}  // namespace
}  // namespace portwick
