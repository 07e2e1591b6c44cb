/*
 * Pins down the text that the dev server's web pages take in and give out. The first tests feed
 * single strings to the query, callback URL and domain name helpers, with refused forms next to
 * accepted ones. The dashboard test builds two tunnel views by hand and searches the rendered page
 * and JSON for fragments, so layout may change as long as those fragments stay. No server runs
 * here, and the tests share no state.
 */
#include "web_text.hpp"

#include <gtest/gtest.h>

#include "common/url_escape.hpp"
#include "common/url_query.hpp"
#include "dashboard.hpp"

namespace portwick::devserver::web {
namespace {

TEST(WebTextTest, QueryParametersDecodeAndKeepTheirOrder) {
  // Six pieces give five pairs, because the empty piece between the two ampersands is dropped. A
  // name without "=" gets an empty value, and the broken escape %zz is kept as it stands.
  auto q = url::parseQueryLenient("b=1&a=x+y%2Fz&&flag&c=%zz&a=second");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"b", "1"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"a", "x y/z"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"c", "%zz"}));
  // With a repeated name the first value wins, and an absent name gives nullopt rather than an
  // empty text.
  EXPECT_EQ(queryValue("b=1&a=x+y%2Fz&a=second", "a"), "x y/z");
  EXPECT_EQ(queryValue("b=1", "a"), std::nullopt);
  // With false as the second argument a plus sign stays a plus, while %20 is still decoded.
  EXPECT_EQ(url::decodeLenient("a%20b+c", false), "a b+c");
}

TEST(WebTextTest, AppendQueryEscapesAndJoins) {
  EXPECT_EQ(appendQuery("http://127.0.0.1:5/callback", {{"state", "a b"}, {"code", "x&y"}}),
            "http://127.0.0.1:5/callback?state=a+b&code=x%26y");
  // A URL that already has a query is continued with "&", and its fragment is dropped.
  EXPECT_EQ(appendQuery("http://127.0.0.1:5/cb?k=v#frag", {{"code", "1"}}),
            "http://127.0.0.1:5/cb?k=v&code=1");
}

TEST(WebTextTest, OnlyLoopbackHTTPCallbacksAreAccepted) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:50123/callback", true},
      {"http://127.1.2.3/callback", true},
      {"HTTP://localhost:8/cb", true},
      {"http://[::1]:8/cb", true},
      {"https://127.0.0.1:5/callback", false},
      {"http://example.com/callback", false},
      {"http://127.0.0.1.example.com/cb", false},
      {"http://evil@127.0.0.1/cb", false},
      {"http://127.0.0.256/cb", false},
      {"http://[::2]/cb", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHTTPURL(c.url), c.ok) << c.url;
}

TEST(WebTextTest, DomainNames) {
  // One final dot is allowed, but not a name made of the dot alone. Labels may hold an inner
  // hyphen but not start with one.
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"app.example.com", true},
      {"app.example.com.", true},
      {"a-b.c", true},
      {"localhost", true},
      {"", false},
      {".", false},
      {"-a.com", false},
      {"a..com", false},
      {"a b.com", false},
      {"a.com..", false},
      {"<x>.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDomainName(c.name), c.ok) << c.name;
  // A DNS label holds at most 63 characters, so 64 is the first length to refuse.
  EXPECT_FALSE(isDomainName(std::string(64, 'a') + ".com"));
}

TEST(DashboardTest, ListsTunnelsWithTrafficAndEscapesText) {
  TunnelView http;
  // A start 75 seconds ago must show as "1m 15s", and 1536 bytes out as 1536 / 1024 = 1.5 KiB.
  http.info = {"ab12cd34",
               protocol::TunnelKind::HTTP,
               "",
               "127.0.0.1:8000",
               "127.0.0.1:40000",
               "127.0.0.1",
               41000,
               std::chrono::system_clock::now() - std::chrono::seconds(75)};
  http.stats.requests = 3;
  http.stats.failedRequests = 1;
  http.stats.bytesOut = 1536;
  http.customDomain = "app.example.com";
  TunnelView tcp;
  tcp.info = {"t<b>",
              protocol::TunnelKind::TCP,
              "minecraft",
              "127.0.0.1:25565",
              "127.0.0.1:40001",
              "127.0.0.1",
              41001,
              std::chrono::system_clock::now()};
  tcp.stats.connections = 2;
  tcp.stats.openConnections = 1;
  const std::string page = renderDashboard({http, tcp}, std::chrono::system_clock::now());
  for (const char* needle :
       {"2 live tunnels", "ab12cd34", "href=\"http://127.0.0.1:41000\"", "https://app.example.com",
        "3 requests (1 failed)", "1.5 KiB out", "1m 15s", "t&lt;b&gt;", "tcp (minecraft)",
        "127.0.0.1:41001", "2 connections (1 open)"}) {
    EXPECT_NE(page.find(needle), std::string::npos) << needle << " missing from\n" << page;
  }
  // Finding the escaped id once does not prove that every place escapes it, so the raw form must
  // be absent too.
  EXPECT_EQ(page.find("t<b>"), std::string::npos);
  EXPECT_NE(renderDashboard({}, {}).find("No live tunnels"), std::string::npos);

  const std::string json = tunnelsJSON({http});
  // Each JSON fragment spans neighbouring fields, which fixes their order as well as their values.
  EXPECT_NE(json.find(R"("id":"ab12cd34","proto":"http")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("publicAddress":"http://127.0.0.1:41000","port":41000)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("customDomain":"app.example.com","requests":3)"), std::string::npos)
      << json;

  // One of a kind is said in the singular.
  http.stats = {};
  http.stats.requests = 1;
  tcp.stats = {};
  tcp.stats.connections = 1;
  const std::string one = renderDashboard({http, tcp}, std::chrono::system_clock::now());
  // The semicolon is part of the text searched for, so "1 requests" would not match.
  for (const char* needle : {"1 request;", "1 connection (0 open)"}) {
    EXPECT_NE(one.find(needle), std::string::npos) << needle << " missing from\n" << one;
  }
}

}  // namespace
}  // namespace portwick::devserver::web
