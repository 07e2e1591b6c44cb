/*
 * Runs each table input through parseWebURL and compares what serialise writes back, so parsing
 * and writing are checked as one round trip. The scheme comes out in lower case while the host
 * keeps its case, and a space is percent-encoded in the path and the fragment but stays as it is
 * in the query. An empty expected text stands for a refusal; one refusal is then checked for its
 * whole message.
 */
#include "account/web_url.hpp"

#include <gtest/gtest.h>

namespace portwick::account {
namespace {

TEST(WebURLTest, ParseAndWriteOut) {
  struct Case {
    std::string in, out;  // out empty: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"HTTPS://Web.Example.com/app/", "https://Web.Example.com/app/"},
      {"http://h/a%2Fb/c;d=e", "http://h/a%2Fb/c;d=e"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/\xC3\xBC", "http://h/%C3%BC"},
      {"http://h/p?x=1&y= 2#frag ment", "http://h/p?x=1&y= 2#frag%20ment"},
      {"http://h/?", "http://h/?"},
      {"http://us%40r:p!w@h/", "http://us%40r:p%21w@h/"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://", "http:"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"/relative/path", "/relative/path"},
      {"ftp://files.example.com", "ftp://files.example.com"},
      {"http://h:port", ""},
      {"http://a b/", ""},
      {"http://h/%zz", ""},
      {"http://h/\n", ""},
      {"://h", ""},
      {"127.0.0.1:3000/cli-login", ""},
      {"http://[::1/", ""},
  };
  for (const auto& c : cases) {
    auto u = parseWebURL(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(u) << c.in << " gave " << (u ? u->serialise() : "");
      continue;
    }
    // Has to be an ASSERT: a refusal leaves the test here, before the next line dereferences u.
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->serialise(), c.out) << c.in;
  }
  auto bad = parseWebURL("http://h:x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(invalid URL "http://h:x": invalid port ":x" after host)");
}

}  // namespace
}  // namespace portwick::account
