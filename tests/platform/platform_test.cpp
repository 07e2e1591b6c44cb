#include <gtest/gtest.h>

#include "platform/browser.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace portwick::platform {
namespace {

TEST(BrowserTest, LauncherPerSystem) {
  using V = std::vector<std::string>;
  EXPECT_EQ(browserCommand("https://x/?a&b", nullptr, true),
            (V{"rundll32", "url.dll,FileProtocolHandler", "https://x/?a&b"}));
  EXPECT_EQ(browserCommand("u", nullptr, false), (V{"xdg-open", "u"}));
  EXPECT_EQ(browserCommand("u", "", false), (V{"xdg-open", "u"}));
  EXPECT_EQ(browserCommand("u", "firefox", false), (V{"firefox", "u"}));
}

TEST(BrowserTest, StartsWithoutWaitingAndReportsWhatCannotStart) {
  test::TempDir dir;
  const std::string marker = dir.path() + "/opened";
  // The launcher runs on its own; a started one counts as success whatever it then does.
  ASSERT_TRUE(startDetached({"/bin/sh", "-c", "echo \"$0\" > " + marker + "; exit 3", "url"}));
  for (int i = 0; i < 500 && test::readFile(marker).empty(); ++i) usleep(10000);
  EXPECT_EQ(test::readFile(marker), "url\n");

  auto missing = startDetached({"portwick-no-such-browser", "u"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "exec: \"portwick-no-such-browser\": executable file not found in $PATH");
  auto missingPath = startDetached({"/nonexistent/browser", "u"});
  ASSERT_FALSE(missingPath);
  EXPECT_EQ(missingPath.error().text(),
            "fork/exec /nonexistent/browser: No such file or directory");
}

}  // namespace
}  // namespace portwick::platform
