/*
 * Runs one table of strings through query escaping and path-segment escaping, decodes the query
 * form back, then tries inputs that only the decoder can meet.
 */
#include "common/url_escape.hpp"

#include <gtest/gtest.h>

namespace portwick::url {
namespace {

TEST(URLEscapeTest, QueryComponentsAndPathSegments) {
  struct Case {
    std::string in, query, segment;
  };
  const Case cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"http://127.0.0.1:8080", "http%3A%2F%2F127.0.0.1%3A8080", "http:%2F%2F127.0.0.1:8080"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"/;,?", "%2F%3B%2C%3F", "%2F%3B%2C%3F"},
      {"!*'()#%[]\"<>", "%21%2A%27%28%29%23%25%5B%5D%22%3C%3E",
       "%21%2A%27%28%29%23%25%5B%5D%22%3C%3E"},
      {"\xC3\xBC\n\x7F", "%C3%BC%0A%7F", "%C3%BC%0A%7F"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeQueryComponent(c.in), c.query) << c.in;
    EXPECT_EQ(escapePathSegment(c.in), c.segment) << c.in;
    // Only the query form is decoded back, so "a+b" has to return to "a b".
    EXPECT_EQ(unescapeQueryComponent(c.query), c.in) << c.query;
  }
  // An escape needs two hex digits; a bad or cut-off one fails the whole string instead of
  // yielding partial text.
  EXPECT_EQ(unescapeQueryComponent("%zz"), std::nullopt);
  EXPECT_EQ(unescapeQueryComponent("a%2"), std::nullopt);
  EXPECT_EQ(unescapeQueryComponent("%2f%2F+"), "// ");
}

}  // namespace
}  // namespace portwick::url
