/*
 * Checks two query parsers that differ in strictness, the encoder that turns the strict parser's
 * result back into text, and the split of a request target into path and query.
 */
#include "common/url_query.hpp"

#include <gtest/gtest.h>

namespace portwick::url {
namespace {

TEST(URLQueryTest, StrictQueriesParseAndEncodeInByteOrder) {
  // The pieces "bad=%zz" and "semi=1;2" are dropped along with the empty one between "&&", while
  // "flag" gets an empty value and "=v" keeps its empty name.
  const QueryValues q = parseQuery("state=a&state=b&code=+x%20&bad=%zz&semi=1;2&&flag&=v&B=1");
  EXPECT_EQ(
      q, (QueryValues{
             {"", {"v"}}, {"B", {"1"}}, {"code", {" x "}}, {"flag", {""}}, {"state", {"a", "b"}}}));
  // Names sort by byte, so "B" precedes "code", but the two "state" values stay in order of
  // arrival.
  EXPECT_EQ(encodeQuery(q), "=v&B=1&code=+x+&flag=&state=a&state=b");
  EXPECT_EQ(encodeQuery({}), "");
}

TEST(URLQueryTest, LenientQueriesKeepTheirOrderAndMalformedEscapes) {
  // Unlike the strict parser, a ";" and a bad escape are kept, and so is every repeat.
  const auto q = parseQueryLenient("b=1&a=x+y%2Fz&&semi=1;2&c=%zz&a=second&=v");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(
      q,
      (std::vector<Pair>{
          {"b", "1"}, {"a", "x y/z"}, {"semi", "1;2"}, {"c", "%zz"}, {"a", "second"}, {"", "v"}}));
  EXPECT_TRUE(parseQueryLenient("").empty());
}

TEST(URLQueryTest, TargetsSplitAtTheFirstQuestionMark) {
  struct Case {
    std::string_view target, path, query;
  };
  // A target ending in "?" gives the same empty query as one without it.
  const Case cases[] = {
      {"/", "/", ""},          {"/a?b=1", "/a", "b=1"}, {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"}, {"?x", "", "x"},         {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto parts = splitTarget(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace portwick::url
