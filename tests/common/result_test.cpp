#include "common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/result_compat.hpp"

namespace portwick {
namespace {

// The stand-in must behave as std::expected does for everything the code uses: both are
// run through the same checks (in builds with <expected> they are different types).
template <template <class> class R, class F>
struct Flavour {
  template <class T>
  using Result = R<T>;
  static F failure(std::string text) { return F(Error(std::move(text))); }
};

template <class T>
class ResultTest : public ::testing::Test {};

using Flavours =
    ::testing::Types<Flavour<compat::Result, compat::Failure>, Flavour<Result, Failure>>;
TYPED_TEST_SUITE(ResultTest, Flavours);

TYPED_TEST(ResultTest, ValueOrError) {
  using R = typename TypeParam::template Result<std::string>;
  R good = std::string("value");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good.has_value());
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good->size(), 5u);
  EXPECT_EQ(good.value(), "value");

  R bad = TypeParam::failure("broken");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "broken");

  // Wrapped causes survive being moved out.
  R wrapped = typename TypeParam::template Result<std::string>(
      TypeParam::failure("outer"));  // copy-initialised from a failure
  Error taken = std::move(wrapped).error();
  EXPECT_EQ(taken.text(), "outer");
}

TYPED_TEST(ResultTest, MoveOnlyValuesMoveOut) {
  using R = typename TypeParam::template Result<std::unique_ptr<int>>;
  R r = std::make_unique<int>(7);
  ASSERT_TRUE(r);
  std::unique_ptr<int> p = std::move(r).value();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
  R again = std::make_unique<int>(8);
  std::unique_ptr<int> q = *std::move(again);
  EXPECT_EQ(*q, 8);
}

TYPED_TEST(ResultTest, VoidResults) {
  using R = typename TypeParam::template Result<void>;
  R ok;
  EXPECT_TRUE(ok);
  R bad = TypeParam::failure("no");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.has_value());
  Error e("inner");
  R wrapping = typename TypeParam::template Result<void>(
      decltype(TypeParam::failure(""))(Error("outer", e)));
  ASSERT_NE(wrapping.error().cause(), nullptr);
  EXPECT_EQ(wrapping.error().cause()->text(), "inner");
}

}  // namespace
}  // namespace portwick
