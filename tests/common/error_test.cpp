/*
 * Builds chains of errors and checks that text, cause, root and kind can still be read from the
 * outermost one. Wrapping leaves the inner error without a cause of its own, and the kind passes
 * outwards from the error that was made first.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace portwick {
namespace {

TEST(ErrorTest, WrapKeepsCauseRetrievable) {
  Error inner("connection refused");
  Error outer = Error::wrap("dial", inner);
  EXPECT_EQ(outer.text(), "dial: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "connection refused");
  // This form takes its text as given, whereas wrap puts its prefix and ": " before the cause's
  // text. From here root goes down two levels.
  Error top("login failed: dial: connection refused", outer);
  EXPECT_EQ(top.root().text(), "connection refused");
  EXPECT_EQ(inner.cause(), nullptr);
  EXPECT_EQ(fmt::format("{}", top), "login failed: dial: connection refused");
}

TEST(ErrorTest, KindIsCarriedThroughEveryWrapping) {
  using Kind = Error::Kind;
  const struct {
    Error made;
    Kind kind;
  } cases[] = {
      {Error("plain"), Kind::Other},
      {Error("EOF", Kind::EndOfStream), Kind::EndOfStream},
      {Error("unexpected EOF", Kind::CutShort), Kind::CutShort},
      {Error("response body exceeds 1 KiB", Kind::TooLarge), Kind::TooLarge},
  };
  for (const auto& c : cases) {
    const Error wrapped = Error::wrap("read", c.made);
    // No kind is passed here, so the one found on outer must come from its cause.
    const Error outer("login failed: read: " + c.made.text(), wrapped);
    EXPECT_EQ(c.made.kind(), c.kind) << c.made.text();
    EXPECT_EQ(wrapped.kind(), c.kind) << wrapped.text();
    EXPECT_EQ(outer.kind(), c.kind) << outer.text();
    EXPECT_EQ(outer.root().kind(), c.kind) << outer.text();
    EXPECT_EQ(outer.root().text(), c.made.text());
  }
}

}  // namespace
}  // namespace portwick
