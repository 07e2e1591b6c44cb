/*
 * Checks that the text is code, space and phrase, with a caller's phrase replacing the standard
 * one.
 */
#include "http/status_text.hpp"

#include <gtest/gtest.h>

namespace portwick::http {
namespace {

TEST(StatusTextTest, CodeAndPhrase) {
  EXPECT_EQ(statusText(404), "404 Not Found");
  EXPECT_EQ(statusText(401), "401 Unauthorized");
  EXPECT_EQ(statusText(200, "Fine"), "200 Fine");
  // Without a known phrase the separating space remains.
  EXPECT_EQ(statusText(599), "599 ");
}

}  // namespace
}  // namespace portwick::http
