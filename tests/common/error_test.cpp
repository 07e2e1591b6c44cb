#include "common/error.hpp"

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "common/status_text.hpp"

namespace portwick {
namespace {

TEST(ErrorTest, WrapKeepsCauseRetrievable) {
  Error inner("connection refused");
  Error outer = Error::wrap("dial", inner);
  EXPECT_EQ(outer.text(), "dial: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "connection refused");
  Error top("login failed: dial: connection refused", outer);
  EXPECT_EQ(top.root().text(), "connection refused");
  EXPECT_EQ(inner.cause(), nullptr);
  EXPECT_EQ(fmt::format("{}", top), "login failed: dial: connection refused");
}

Result<int> half(int v) {
  if (v % 2) return fail("odd");
  return v / 2;
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().text(), "odd");
}

TEST(StatusTextTest, CodeAndPhrase) {
  EXPECT_EQ(statusText(404), "404 Not Found");
  EXPECT_EQ(statusText(401), "401 Unauthorized");
  EXPECT_EQ(statusText(200, "Fine"), "200 Fine");
  EXPECT_EQ(statusText(599), "599 ");
}

}  // namespace
}  // namespace portwick
