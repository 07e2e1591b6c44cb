/*
 * Checks the helpers that make text fit to print or compare: quote, toValidUtf8, trimOneDot,
 * displayText and trimWhiteSpace. Nearly all the tests are tables of raw bytes and the exact text
 * expected back. Several inputs are broken UTF-8, and the helpers treat it differently: quote and
 * displayText show such bytes as escapes, toValidUtf8 replaces them, and trimWhiteSpace leaves
 * them alone.
 */
#include "common/text.hpp"

#include <fmt/format.h>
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
  // Each bad byte is replaced on its own, not each bad sequence: the two bytes of a cut-off euro
  // sign give two replacements, and the A after them survives. That literal is split because \x82A
  // would be read as one hex escape.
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
  // Only the last dot goes, so a name that ends in two dots keeps one.
  EXPECT_EQ(trimOneDot("a.."), "a.");
  EXPECT_EQ(trimOneDot("a"), "a");
  EXPECT_EQ(trimOneDot(""), "");
}

}  // namespace
}  // namespace portwick

namespace portwick {
namespace {

TEST(DisplayTextTest, ControlsBecomeVisibleAndLongTextIsCut) {
  struct Case {
    std::string in, want;
  };
  // Unlike quote, displayText adds no quotes and leaves backslashes and quotes as they are, so its
  // result is for reading and cannot be turned back into the input. A line feed becomes the two
  // characters \n, which keeps the text on one line.
  const Case cases[] = {
      {"https://t1.tunnel.example.com", "https://t1.tunnel.example.com"},
      {"caf\xc3\xa9 \\ \"q\"", "caf\xc3\xa9 \\ \"q\""},  // ordinary text unchanged
      {"t1\nTunnel active:", "t1\\nTunnel active:"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {std::string("a\x00\x7f\tb\r", 6), "a\\x00\\x7f\\tb\\r"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},              // C1 CSI
      {"\xc2\xa0", "\xc2\xa0"},    // not a control
      {"\x9b\xff", "\\x9b\\xff"},  // not UTF-8
      // Direction overrides and isolates would make the line read otherwise.
      {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
      {"\xe2\x81\xa6"
       "a\xe2\x81\xa9\xe2\x80\x8f",
       "\\u2066a\\u2069\\u200f"},
      {"\xe2\x80\x94", "\xe2\x80\x94"},  // an em dash is shown as it is
  };
  for (const auto& c : cases) EXPECT_EQ(displayText(c.in), c.want) << c.in;

  // The limit is counted on the input here: ten bytes too many leave kMaxShownText characters and
  // a note about the ten. A text of exactly the limit gets no note.
  const std::string longText(kMaxShownText + 10, 'x');
  EXPECT_EQ(displayText(longText), std::string(kMaxShownText, 'x') + "...[10 more bytes cut]");
  EXPECT_EQ(displayText(std::string(kMaxShownText, 'y')), std::string(kMaxShownText, 'y'));
}

TEST(DisplayTextTest, FormatCharactersAndSeparatorsBecomeEscapes) {
  // Characters without a glyph that hide, join, reorder or break the text around them are
  // shown as escapes; their neighbours, which do have glyphs, are shown as they are.
  struct Case {
    char32_t r;
    bool escaped;
    const char* what;
  };
  // Many entries sit at the edges of a range, so a bound that is off by one fails: U+2064 is
  // escaped, U+2065 is not and U+2066 is again.
  const Case cases[] = {
      {0x00AD, true, "soft hyphen"},
      {0x00AE, false, "registered sign"},
      {0x0600, true, "first Arabic number sign"},
      {0x0605, true, "last Arabic number sign"},
      {0x0606, false, "Arabic-Indic cube root"},
      {0x061C, true, "Arabic letter mark"},
      {0x06DD, true, "Arabic end of ayah"},
      {0x070F, true, "Syriac abbreviation mark"},
      {0x08E2, true, "Arabic disputed end of ayah"},
      {0x180E, true, "Mongolian vowel separator"},
      {0x200A, false, "hair space: a space, shown as one"},
      {0x200B, true, "zero width space"},
      {0x200D, true, "zero width joiner"},
      {0x200F, true, "right-to-left mark"},
      {0x2010, false, "hyphen"},
      {0x2027, false, "hyphenation point"},
      {0x2028, true, "line separator"},
      {0x2029, true, "paragraph separator"},
      {0x202A, true, "left-to-right embedding"},
      {0x202E, true, "right-to-left override"},
      {0x202F, false, "narrow no-break space"},
      {0x2060, true, "word joiner"},
      {0x2064, true, "invisible plus"},
      {0x2065, false, "unassigned"},
      {0x2066, true, "left-to-right isolate"},
      {0x206F, true, "nominal digit shapes"},
      {0x2070, false, "superscript zero"},
      {0xFEFE, false, "Arabic ligature"},
      {0xFEFF, true, "byte order mark"},
      {0xFFF9, true, "interlinear annotation anchor"},
      {0xFFFB, true, "interlinear annotation terminator"},
      {0xFFFC, false, "object replacement character"},
      {0x110BD, true, "Kaithi number sign"},
      {0x13430, true, "first Egyptian hieroglyph format control"},
      {0x1343F, true, "last Egyptian hieroglyph format control"},
      {0x1BCA3, true, "shorthand format up step"},
      {0x1D173, true, "first musical symbol format control"},
      {0x1D17A, true, "last musical symbol format control"},
      {0x1D17B, false, "musical symbol combining accent"},
      {0xE0001, true, "language tag"},
      {0xE0020, true, "tag space"},
      {0xE007F, true, "cancel tag"},
      {0xE0080, false, "unassigned"},
      {0x1F600, false, "an emoji"},
  };
  for (const auto& c : cases) {
    // The letters on both sides must come out unchanged, which shows that only the character
    // between them is replaced.
    std::string in = "a";
    appendUtf8(in, c.r);
    in += "b";
    const std::string want =
        c.escaped ? (c.r < 0x10000 ? fmt::format("a\\u{:04x}b", static_cast<unsigned>(c.r))
                                   : fmt::format("a\\U{:08x}b", static_cast<unsigned>(c.r)))
                  : in;
    EXPECT_EQ(displayText(in), want)
        << fmt::format("U+{:04X} {}", static_cast<unsigned>(c.r), c.what);
  }
}

TEST(TextTest, TrimWhiteSpace) {
  // Trimming works on whole characters at both ends and leaves inner spaces alone. A lone \xA0
  // byte is therefore not taken for U+00A0, and text that is all white space becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n\v\fcode\f ", "code"},
      {"\xC2\xA0\xE2\x80\x83"
       "a b\xE3\x80\x80\xC2\x85",
       "a b"},                                                     // U+00A0, U+2003, U+3000, U+0085
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xFF \xA0", "\xFF \xA0"},  // broken UTF-8 is not white space
      {" \t ", ""},
      {"", ""},
  };
  // The input is quoted in the failure message because its white space could not be seen
  // otherwise.
  for (const auto& [in, want] : cases) EXPECT_EQ(trimWhiteSpace(in), want) << quote(in);
}

}  // namespace
}  // namespace portwick
