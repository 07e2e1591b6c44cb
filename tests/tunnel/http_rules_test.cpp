#include "tunnel/http_rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/gzip.hpp"
#include "support/local_http_server.hpp"

namespace portwick::tunnel {
namespace {

Route route(std::string path, std::string address, bool strip = false) {
  Route r;
  r.path = std::move(path);
  r.upstream.address = std::move(address);
  r.strip = strip;
  return r;
}

http::LocalResponse reply(int status,
                          const std::vector<std::pair<std::string, std::string>>& fields,
                          std::string body) {
  http::LocalResponse r;
  r.status = status;
  for (const auto& [name, value] : fields) r.add(name, value);
  r.body = std::move(body);
  return r;
}

std::map<std::string, std::string> fieldsOf(const http::LocalResponse& r) {
  std::map<std::string, std::string> out;
  for (const auto& f : r.fields) {
    auto& v = out[std::string(r.name(f))];
    v += (v.empty() ? "" : ";") + std::string(r.value(f));
  }
  return out;
}

// The longest route that takes the path wins, whole segments only, whatever order the
// routes were written in; a query or fragment plays no part.
TEST(Routes, TheLongestWholeSegmentPrefixWins) {
  std::vector<Route> routes = {route("/api", "api:1"), route("/", "root:1"),
                               route("/api/v2", "v2:1"), route("/static", "static:1")};
  sortRoutes(routes);
  ASSERT_EQ(routes.front().path, "/api/v2");
  ASSERT_EQ(routes.back().path, "/");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api", "api:1"},
      {"/api/", "api:1"},
      {"/api/users?x=1", "api:1"},
      {"/api?x", "api:1"},
      {"/api#top", "api:1"},
      {"/apiary", "root:1"},
      {"/api/v2", "v2:1"},
      {"/api/v2/x", "v2:1"},
      {"/api/v20", "api:1"},
      {"/static/a.css", "static:1"},
      {"/staticx", "root:1"},
      {"/", "root:1"},
      {"", "root:1"},
      {"/API/x", "root:1"},
  };
  for (const auto& [target, to] : cases) {
    const Route* r = matchRoute(routes, target);
    ASSERT_NE(r, nullptr) << target;
    EXPECT_EQ(r->upstream.address, to) << target;
  }
  std::vector<Route> noRoot = {route("/api", "api:1")};
  EXPECT_EQ(matchRoute(noRoot, "/other"), nullptr) << "the tunnel's own local service takes it";
}

TEST(Routes, StrippingLeavesATargetThatBeginsWithASlash) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/api/users?x=1", "/api", "/users?x=1"},
      {"/api", "/api", "/"},
      {"/api?x=1", "/api", "/?x=1"},
      {"/api/", "/api", "/"},
      {"/api/v2/a#f", "/api/v2", "/a#f"},
      {"/anything", "/", "/anything"},
  };
  for (const auto& [target, prefix, stripped] : cases) {
    EXPECT_EQ(stripPrefix(target, prefix), stripped) << target << " without " << prefix;
  }
}

TEST(HostRule, PreserveKeepsTheVisitorsRewriteNamesTheUpstreamAValueStandsAsItIs) {
  http::Upstream tcp;
  tcp.address = "localhost:5173";
  http::Upstream sock;
  sock.kind = http::UpstreamKind::Unix;
  sock.address = "/run/app.sock";
  EXPECT_EQ(hostFor("", tcp), std::nullopt);
  EXPECT_EQ(hostFor("preserve", tcp), std::nullopt);
  EXPECT_EQ(hostFor("rewrite", tcp), "localhost:5173");
  EXPECT_EQ(hostFor("rewrite", sock), "localhost");
  EXPECT_EQ(hostFor("app.internal", tcp), "app.internal");
}

// Removal comes first, in any letter case; then each added field goes in, beside any value
// of the same name that was kept.
TEST(HeaderRules, RemovedFieldsGoWhateverTheirCaseThenAddedOnesComeIn) {
  const HeaderRules rules{.remove = {"X-Debug", "cookie"},
                          .add = {{"X-From", "tunnel"}, {"Accept", "text/html"}}};
  protocol::HeaderMap request = {{"x-debug", {"1"}},
                                 {"X-DEBUG", {"2"}},
                                 {"Cookie", {"a=b"}},
                                 {"Accept", {"*/*"}},
                                 {"User-Agent", {"curl"}}};
  applyHeaderRules(request, rules);
  const protocol::HeaderMap wanted = {
      {"Accept", {"*/*", "text/html"}}, {"User-Agent", {"curl"}}, {"X-From", {"tunnel"}}};
  EXPECT_EQ(request, wanted);

  auto r = reply(200, {{"Server", "dev"}, {"x-debug", "on"}, {"Set-Cookie", "s=1"}}, "body");
  applyHeaderRules(
      r, HeaderRules{.remove = {"X-Debug", "server"}, .add = {{"X-Frame-Options", "DENY"}}});
  EXPECT_EQ(fieldsOf(r), (std::map<std::string, std::string>{{"Set-Cookie", "s=1"},
                                                             {"X-Frame-Options", "DENY"}}));
}

TEST(Compression, TheVisitorMustTakeGzip) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{"br", "GZIP;q=0.5"}, true},
      {{"x-gzip"}, true},
      {{"*"}, true},
      {{"deflate, br"}, false},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"*, gzip;q=0"}, false},
      {{"identity"}, false},
      {{""}, false},
  };
  for (const auto& [values, takes] : cases) {
    const protocol::HeaderMap headers = {{"accept-encoding", values}};
    EXPECT_EQ(acceptsGzip(headers), takes) << ::testing::PrintToString(values);
  }
  EXPECT_FALSE(acceptsGzip({})) << "no Accept-Encoding: the client's own gzip rule applies";
}

TEST(Compression, OnlyTextualBodiesOverAKibibyteThatNothingEncodedYet) {
  const std::string big(2000, 'a');
  struct Case {
    std::string method;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"GET", 200, {{"Content-Type", "text/html; charset=utf-8"}}, big, true},
      {"GET", 200, {{"content-type", "application/json"}}, big, true},
      {"GET", 404, {{"Content-Type", "text/javascript"}}, big, true},
      {"GET", 200, {{"Content-Type", "application/javascript"}}, big, true},
      {"GET", 200, {{"Content-Type", "image/svg+xml"}}, big, true},
      {"GET", 200, {{"Content-Type", "application/ld+json"}}, big, true},
      {"GET", 200, {{"Content-Type", "APPLICATION/XML"}}, big, true},
      {"GET", 200, {{"Content-Type", "text/css"}, {"Content-Encoding", "identity"}}, big, true},
      {"GET", 200, {{"Content-Type", "text/html"}}, std::string(1024, 'a'), false},
      {"GET", 200, {{"Content-Type", "image/png"}}, big, false},
      {"GET", 200, {{"Content-Type", "application/octet-stream"}}, big, false},
      {"GET", 200, {}, big, false},
      {"GET", 200, {{"Content-Type", "text/html"}, {"Content-Encoding", "br"}}, big, false},
      {"GET", 206, {{"Content-Type", "text/html"}}, big, false},
      {"HEAD", 200, {{"Content-Type", "text/html"}}, big, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldCompress(c.method, reply(c.status, c.fields, c.body)), c.compressed)
        << c.method << " " << c.status << " " << ::testing::PrintToString(c.fields);
  }
}

// The body is gzip that decodes to the original; the fields say what it now is.
TEST(Compression, TheReplySaysWhatItsBodyNowIs) {
  const std::string page = test::patternBody(200 * 1024);
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::map<std::string, std::string> after;
  };
  const std::vector<Case> cases = {
      {{{"Content-Type", "text/html"},
        {"Content-Length", std::to_string(page.size())},
        {"ETag", "\"abc\""}},
       {{"Content-Type", "text/html"},
        {"ETag", "W/\"abc\""},
        {"Vary", "Accept-Encoding"},
        {"Content-Encoding", "gzip"}}},
      {{{"Content-Type", "text/html"},
        {"Vary", "Origin"},
        {"ETag", "W/\"weak\""},
        {"Content-Encoding", "identity"}},
       {{"Content-Type", "text/html"},
        {"ETag", "W/\"weak\""},
        {"Vary", "Origin, Accept-Encoding"},
        {"Content-Encoding", "gzip"}}},
      {{{"Content-Type", "text/html"}, {"vary", "accept-encoding"}},
       {{"Content-Type", "text/html"}, {"vary", "accept-encoding"}, {"Content-Encoding", "gzip"}}},
      {{{"Content-Type", "text/html"}, {"Vary", "*"}},
       {{"Content-Type", "text/html"}, {"Vary", "*"}, {"Content-Encoding", "gzip"}}},
  };
  for (const auto& c : cases) {
    auto r = reply(200, c.fields, page);
    ASSERT_TRUE(compressReply(r));
    auto fields = fieldsOf(r);
    EXPECT_EQ(fields["Content-Length"], std::to_string(r.body.size()));
    fields.erase("Content-Length");
    EXPECT_EQ(fields, c.after);
    http::GzipDecoder d;
    std::string decoded;
    ASSERT_TRUE(d.write(r.body, [&](std::string_view s) -> Result<void> {
      decoded.append(s);
      return {};
    }));
    ASSERT_TRUE(d.finish());
    EXPECT_EQ(decoded, page);
    EXPECT_LT(r.body.size(), page.size() / 4);
  }
}

}  // namespace
}  // namespace portwick::tunnel
