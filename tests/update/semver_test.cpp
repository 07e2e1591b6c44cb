/*
 * Checks the version rules behind the update decision: text is parsed into three numbers, the
 * numbers are compared from major to patch, and an update is wanted only when the latest is
 * greater than the current. White space around the text is dropped, while anything else besides
 * three plain numbers gives an error that quotes the input.
 */
#include "update/semver.hpp"

#include <gtest/gtest.h>

namespace portwick::update {
namespace {

TEST(SemverTest, NewerIsDecidedNumericallyPartByPart) {
  struct Case {
    const char* current;
    const char* latest;
    bool update;
  };
  // The last pair sits at the top of the signed 64-bit range and differs by one, a difference that
  // floating point would lose.
  const Case cases[] = {
      {"1.1.9", "1.1.10", true},     // numbers, not text
      {"1.10.0", "1.9.9", false},    // a lower minor loses whatever the patch
      {"1.1.9", "1.1.9", false},     // equal
      {"1.2.0", "01.002.0", false},  // leading zeros mean nothing
      {"1.1.9", "2.0.0", true},
      {"1.1.9", "1.2.0", true},
      {"2.0.0", "1.99.99", false},
      {"1.1.9", " 1.2.0 ", true},  // white space around is removed
      {"1.1.9", "\t1.2.0\n", true},
      {"1.1.9", "\u00a01.2.0\u3000", true},  // Unicode white space too
      {"0.0.0", "0.0.1", true},
      {"9223372036854775806.0.0", "9223372036854775807.0.0", true},
  };
  for (const auto& c : cases) {
    auto r = shouldAutoUpdate(c.current, c.latest);
    ASSERT_TRUE(r) << c.current << " -> " << c.latest << ": " << r.error().text();
    EXPECT_EQ(*r, c.update) << c.current << " -> " << c.latest;
  }
}

TEST(SemverTest, AnythingButThreePlainNumbersIsRefused) {
  // The last number is one above the signed 64-bit maximum, so it is refused and does not wrap
  // around.
  for (const char* bad : {"v1.2.0", "1.2", "1.2.3.4", "1.2.3-rc1", "1.2.3+build", "", " ", "1..2",
                          ".1.2", "1.2.", "-1.2.3", "+1.2.3", "1.2 .3", "1. 2.3", "a.b.c",
                          "1.2.3\xef\xbb\xbf", "\xd9\xa1.2.3",  // a BOM, an Arabic-Indic digit
                          "9223372036854775808.0.0"}) {
    auto r = parseSemver(bad);
    ASSERT_FALSE(r) << '"' << bad << "\" was accepted";
    EXPECT_EQ(r.error().text(), std::string("invalid semver: ") + bad);
  }
  // The first version that does not parse gives the error.
  auto both = shouldAutoUpdate("x", "y");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), "invalid semver: x");
  auto latest = shouldAutoUpdate("1.1.9", " v2 ");
  ASSERT_FALSE(latest);
  // Two spaces after the colon: one belongs to the message, the other to the input, which is
  // quoted untrimmed.
  EXPECT_EQ(latest.error().text(), "invalid semver:  v2 ");
}

TEST(SemverTest, ComparesMajorThenMinorThenPatch) {
  // Dereferences without a check, so it is only for text known to parse.
  auto v = [](const char* s) { return *parseSemver(s); };
  EXPECT_EQ(compareSemver(v("1.2.3"), v("1.2.3")), std::strong_ordering::equal);
  EXPECT_EQ(compareSemver(v("1.2.3"), v("1.2.4")), std::strong_ordering::less);
  EXPECT_EQ(compareSemver(v("1.3.0"), v("1.2.9")), std::strong_ordering::greater);
  EXPECT_EQ(compareSemver(v("2.0.0"), v("1.9.9")), std::strong_ordering::greater);
  // Leading zeros do not mean octal, in which 08 and 0900 would not be numbers at all.
  const Semver parsed = v("007.08.0900");
  EXPECT_EQ(parsed.major, 7);
  EXPECT_EQ(parsed.minor, 8);
  EXPECT_EQ(parsed.patch, 900);
}

}  // namespace
}  // namespace portwick::update
