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
  Error top("login failed: dial: connection refused", outer);
  EXPECT_EQ(top.root().text(), "connection refused");
  EXPECT_EQ(inner.cause(), nullptr);
  EXPECT_EQ(fmt::format("{}", top), "login failed: dial: connection refused");
}

}  // namespace
}  // namespace portwick
