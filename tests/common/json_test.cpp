/*
 * Covers the JSON code in three parts: the writer's string literals, the scanner that finds where
 * a value ends in text that arrives in pieces, and the reader that walks a value and unescapes its
 * strings. Most tests loop over tables of input and exact output. The scanner tests feed the same
 * text in several piece sizes through one helper, so a result that depends on where the text was
 * split shows up as a failure.
 */
#include <gtest/gtest.h>

#include "common/json_reader.hpp"
#include "common/json_scanner.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "support/test_support.hpp"

namespace portwick::json {
namespace {

std::string str(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"/", R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

// Runs the scanner over `text` fed in pieces of `step` bytes; returns the status at the end.
Scanner::Status scanInPieces(std::string_view text, std::size_t step, Scanner& sc, bool eof) {
  Scanner::Status st = Scanner::Status::NeedMore;
  for (std::size_t n = step;; n += step) {
    // Each call gets the whole text so far, from its first byte, and not just the new piece. The
    // length is clamped because the last step may reach past the end.
    st = sc.scan(text.substr(0, std::min(n, text.size())));
    if (st != Scanner::Status::NeedMore || n >= text.size()) break;
  }
  // The scanner cannot know by itself that no more bytes will come. Calling finish settles it: an
  // input that is empty or blank ends as "EOF", and one that stops inside a value as "unexpected
  // EOF".
  if (st == Scanner::Status::NeedMore && eof) st = sc.finish(text);
  return st;
}

// The prefix fits its bound and one more character would not, whatever the escapes cost.
TEST(JsonWriterTest, FittingPrefixBoundsTheLiteral) {
  auto literal = [](std::string_view s) {
    std::string out;
    appendString(out, s);
    return out.size();
  };
  for (std::string_view s : {std::string_view("plain text"), std::string_view("<<<&>>>"),
                             std::string_view("a\"b\\c\nd\x01"), std::string_view("é€😀\u2028x"),
                             std::string_view("\xff\xfe ok \xe2\x82")}) {
    // Goes from no room at all to one byte more than the literal needs. In "<<<&>>>" each
    // character costs six bytes, so with the quotes the literal takes 44, and a bound of 8 admits
    // one character while 7 admits none.
    for (std::size_t max = 0; max <= literal(s) + 1; ++max) {
      const std::size_t n = fittingPrefix(s, max);
      ASSERT_LE(n, s.size());
      // Below two bytes not even the empty literal with its two quotes fits, so no prefix could
      // meet the bound.
      if (max >= 2) {
        EXPECT_LE(literal(s.substr(0, n)), max) << s << " within " << max;
      }
      if (n < s.size()) {
        // The next character, whole, would not fit.
        const std::size_t next = n + decodeRune(s.substr(n)).size;
        EXPECT_GT(literal(s.substr(0, next)), max) << s << " within " << max;
      }
    }
    EXPECT_EQ(fittingPrefix(s, literal(s)), s.size());
  }
}

TEST(JsonScannerTest, FindsTheEndOfEachValueHoweverSplit) {
  struct Case {
    std::string text;
    // Offset just past the value, counted from the start of the text with leading blanks included:
    // the string after two blanks takes ten bytes and so ends at 12.
    std::size_t end;
  };
  const Case cases[] = {
      {R"({"a":[1,2,{"b":"}"}]} tail)", 21},
      {R"(  "str\"ing"x)", 12},
      {"[] []", 2},
      {"true,", 4},
      {"null", 4},
      {"-12.5e+3]", 8},
      {"0 1", 1},
      {R"({"k":"\u00e9\n"})", 16},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1u, 2u, 3u, 7u, 1000u}) {
      // The scanner carries its state from one call to the next, so every run needs a new one.
      Scanner sc;
      ASSERT_EQ(scanInPieces(c.text, step, sc, true), Scanner::Status::Complete)
          << c.text << " step " << step << ": " << sc.error();
      EXPECT_EQ(sc.end(), c.end) << c.text << " step " << step;
    }
  }
}

TEST(JsonScannerTest, SyntaxErrorsAreReportedAtTheBadByte) {
  struct Case {
    std::string text, error;
  };
  // The wording depends on what was complete before the bad byte. In "[01]" the 0 is already a
  // whole number, so the 1 is reported as following an array element and not as a bad digit.
  const Case cases[] = {
      {"}", "invalid character '}' looking for beginning of value"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b")", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"tru ", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.}", "invalid character '}' after decimal point in numeric literal"},
      {"1e}", "invalid character '}' in exponent of numeric literal"},
      {"[01]", "invalid character '1' after array element"},
      {"", "EOF"},
      {"   \n", "EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1u, 1000u}) {
      Scanner sc;
      EXPECT_EQ(scanInPieces(c.text, step, sc, true), Scanner::Status::Failed) << c.text;
      EXPECT_EQ(sc.error(), c.error) << c.text;
    }
  }
}

TEST(JsonScannerTest, DepthIsBoundedWithoutRecursion) {
  // Exactly kMaxDepth open brackets are accepted, and the one pair added below goes over the
  // limit.
  std::string deep(Scanner::kMaxDepth, '[');
  deep += std::string(Scanner::kMaxDepth, ']');
  Scanner ok;
  EXPECT_EQ(ok.scan(deep), Scanner::Status::Complete);
  Scanner tooDeep;
  EXPECT_EQ(tooDeep.scan("[" + deep + "]"), Scanner::Status::Failed);
  EXPECT_EQ(tooDeep.error(), "exceeded max depth");
}

TEST(JsonReaderTest, UnescapesAndRepairs) {
  struct Case {
    std::string literal, want;
  };
  // U+FFFD in UTF-8. It replaces each lone surrogate and each invalid byte separately.
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", fffd},              // lone high surrogate
      {R"("\udc00x")", fffd + "x"},       // lone low surrogate
      {R"("\ud800\u0041")", fffd + "A"},  // high followed by a non-surrogate
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {"\"a\xff\xfe"
       "b\"",
       "a" + fffd + fffd + "b"},  // raw invalid UTF-8
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    Reader r(c.literal);
    std::string out;
    r.readString(out);
    EXPECT_EQ(out, c.want) << c.literal;
  }
}

TEST(JsonReaderTest, WalksObjectsAndSkipsAnything) {
  Reader r(R"( {"skip": {"x":[1,"]",{"y":null}],"z":"}"}, "n": -42, "t": true, "s":"v"} )");
  // Looks past the leading blank and reports the kind without consuming the value, so beginObject
  // can follow.
  ASSERT_EQ(r.peek(), Kind::Object);
  r.beginObject();
  std::string key, s;
  ASSERT_TRUE(r.nextMember(key));
  EXPECT_EQ(key, "skip");
  // Each value has to be read or skipped before nextMember is called again. This one holds "]" and
  // "}" inside strings, which must not be taken for closing brackets.
  r.skipValue();
  ASSERT_TRUE(r.nextMember(key));
  EXPECT_EQ(key, "n");
  // Numbers are handed out as their text; turning them into an integer is a separate step, done by
  // toInt64.
  EXPECT_EQ(r.readNumber(), "-42");
  ASSERT_TRUE(r.nextMember(key));
  EXPECT_EQ(r.peek(), Kind::Bool);
  EXPECT_TRUE(r.readBool());
  ASSERT_TRUE(r.nextMember(key));
  r.readString(s);
  EXPECT_EQ(s, "v");
  EXPECT_FALSE(r.nextMember(key));
}

TEST(JsonReaderTest, CheckDocumentAndIntegers) {
  EXPECT_TRUE(checkDocument(" {} \n"));
  EXPECT_TRUE(checkDocument("null"));
  EXPECT_EQ(checkDocument("").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(checkDocument("{").error().text(), "unexpected end of JSON input");
  // Unlike the scanner, which stops at the end of the first value, checkDocument allows nothing
  // but white space after it.
  EXPECT_EQ(checkDocument("{} {}").error().text(), "invalid character '{' after top-level value");
  EXPECT_EQ(checkDocument("\xef\xbb\xbf{}").error().text(),
            "invalid character '\\xef' looking for beginning of value");
  EXPECT_EQ(*toInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*toInt64("-0"), 0);
  // One more than the largest 64-bit value. The two below are refused for their form, although 1.0
  // and 1e3 are whole numbers.
  EXPECT_FALSE(toInt64("9223372036854775808"));
  EXPECT_FALSE(toInt64("1.0"));
  EXPECT_FALSE(toInt64("1e3"));
}

}  // namespace
}  // namespace portwick::json
