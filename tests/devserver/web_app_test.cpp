// The web API and web app against real HTTP requests.
#include "web_app.hpp"

#include <gtest/gtest.h>

#include "common/url_escape.hpp"
#include "common/url_query.hpp"
#include "harness.hpp"
#include "web_text.hpp"

namespace portwick::devserver::test {
namespace {

// Fits a RunningServer started without options, whose token is "dev".
const std::map<std::string, std::string> kBearer = {{"Authorization", "Bearer dev"}};

TEST(DevServerWebTest, IdentityNeedsTheToken) {
  RunningServer server;
  Wire wire;
  auto me = wire.http(server.apiPort(), "GET", "/api/me", "", kBearer);
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->status, 200u);
  EXPECT_EQ(me->body, R"({"id":"1","username":"dev","role":"admin"})");
  EXPECT_EQ(me->headers["Content-Type"], "application/json");

  // A wrong token, a token without its scheme, a second space after the scheme, and an empty
  // value: the header has to match exactly.
  for (const auto& auth : {"Bearer wrong", "dev", "Bearer  dev", ""}) {
    auto refused = wire.http(server.apiPort(), "GET", "/api/me", "", {{"Authorization", auth}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u) << auth;
  }
  // The token is valid here, so the 405 is about the method alone.
  auto post = wire.http(server.apiPort(), "POST", "/api/me", "", kBearer);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405u);
}

TEST(DevServerWebTest, BrowserLoginApprovesAndExchangesAOneTimeCode) {
  RunningServer server;
  Wire wire;
  // The test never connects to this address: it gets the 302 itself and takes the code out of the
  // Location header.
  const std::string callback = "http://127.0.0.1:50123/callback";
  // The api_url and server values name ports 8080 and 9000, yet the exchange further down must
  // answer with the ports this server really listens on.
  auto page =
      wire.http(server.webPort(), "GET",
                "/cli-login?api_url=http%3A%2F%2F127.0.0.1%3A8080&callback=" +
                    url::escapeQueryComponent(callback) + "&server=127.0.0.1%3A9000&state=abc123");
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->status, 302u);
  const std::string location = page->headers["Location"];
  // The state comes back unchanged, ahead of the code. This assertion also guards the next step,
  // which dereferences the looked-up code without a check of its own.
  ASSERT_TRUE(location.starts_with(callback + "?state=abc123&code=")) << location;
  const std::string code = *web::queryValue(url::splitTarget(location).query, "code");
  EXPECT_EQ(code.size(), 32u);

  const std::string body = R"({"code":")" + code + R"("})";
  auto exchanged = wire.http(server.webPort(), "POST", "/api/cli-login/exchange", body,
                             {{"Content-Type", "application/json"}});
  ASSERT_TRUE(exchanged) << exchanged.error().text();
  EXPECT_EQ(exchanged->status, 200u);
  // The body is compared as one string, so key order and spacing count as well as the values.
  EXPECT_EQ(exchanged->body,
            R"({"token":"dev","apiURL":"http://127.0.0.1:)" + std::to_string(server.apiPort()) +
                R"(","serverAddr":"127.0.0.1:)" + std::to_string(server.controlPort()) +
                R"(","user":{"id":"1","username":"dev","role":"admin"}})");

  // Sends the very same body again: the first exchange has used up the code, so a repeat gets the
  // same kind of refusal as a code that was never issued.
  auto again = wire.http(server.webPort(), "POST", "/api/cli-login/exchange", body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400u) << "a code works once";
  EXPECT_EQ(again->body, R"({"error":"invalid or expired code"})");

  // The first row has both parameters but a callback that points away from the local machine, the
  // second lacks the state, and the third lacks the callback.
  const struct {
    std::string target;
    unsigned status;
  } refusals[] = {
      {"/cli-login?callback=http%3A%2F%2Fexample.com%2Fcb&state=s", 400},
      {"/cli-login?callback=" + url::escapeQueryComponent(callback), 400},
      {"/cli-login?state=s", 400},
  };
  for (const auto& r : refusals) {
    auto res = wire.http(server.webPort(), "GET", r.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << r.target;
  }
  // No body, cut-off JSON, an array instead of an object, a code of the wrong type, and a
  // well-formed request whose code was never issued: each is answered 400.
  for (const std::string bad : {"", "{", "[]", R"({"code":7})", R"({"code":"zz"})"}) {
    auto res = wire.http(server.webPort(), "POST", "/api/cli-login/exchange", bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400u) << bad;
  }
}

TEST(DevServerWebTest, CustomDomainIsAcceptedAndShownOnTheDashboard) {
  RunningServer server;
  Wire wire;
  // This connection stays open until the test ends, because a tunnel ends with its client's
  // connection and the requests below need it registered.
  auto conn = wire.connect(server.controlPort());
  ASSERT_TRUE(conn);
  auto reg = wire.registerTunnel(**conn, "http");
  ASSERT_TRUE(reg);
  const std::string path = "/api/client/tunnels/" + reg->TunnelID;
  auto patched =
      wire.http(server.webPort(), "PATCH", path, R"({"customDomain":"app.example.com"})", kBearer);
  ASSERT_TRUE(patched) << patched.error().text();
  EXPECT_EQ(patched->status, 200u) << patched->body;
  EXPECT_TRUE(server.waitLog("tunnel " + reg->TunnelID + ": custom domain app.example.com"));

  const struct {
    std::string path;
    std::string body;
    std::map<std::string, std::string> headers;
    unsigned status;
    // Left empty where just the status matters; otherwise it is the exact message inside the JSON
    // error object.
    std::string error;
  } refusals[] = {
      {path, R"({"customDomain":"app.example.com"})", {}, 401, "invalid token"},
      {path, R"({"customDomain":"not a domain"})", kBearer, 400, "invalid custom domain"},
      {path, R"({"domain":"x.com"})", kBearer, 400, ""},
      {"/api/client/tunnels/nope", R"({"customDomain":"x.example.com"})", kBearer, 404,
       "tunnel not found"},
  };
  // The first row repeats the request that succeeded above but without the token, so the 401 can
  // come from nothing else.
  for (const auto& r : refusals) {
    auto res = wire.http(server.webPort(), "PATCH", r.path, r.body, r.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << r.body;
    if (!r.error.empty()) {
      EXPECT_EQ(res->body, R"({"error":")" + r.error + R"("})");
    }
  }

  // Fetched after the refused changes, so finding app.example.com below also shows that they left
  // the accepted domain in place. No token is sent for this page.
  auto page = wire.http(server.webPort(), "GET", "/dashboard");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(page->body.find(reg->TunnelID), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("https://app.example.com"), std::string::npos) << page->body;
  // The custom domain is shown in addition to the tunnel's own public URL and does not replace it.
  EXPECT_NE(page->body.find(reg->PublicURL), std::string::npos) << page->body;

  auto listing = wire.http(server.webPort(), "GET", "/api/tunnels");
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->body.find(R"("customDomain":"app.example.com")"), std::string::npos);

  auto missing = wire.http(server.webPort(), "GET", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
}

TEST(WebAppTest, StringMemberReadsOneStringOfAnObject) {
  EXPECT_EQ(stringMember(R"({"a":1,"code":"x\u0041"})", "code").value(), "xA");
  // A null member, a top-level string that is no object, and text after the closing brace each
  // give no value, even though the last holds a usable "code".
  EXPECT_FALSE(stringMember(R"({"code":null})", "code"));
  EXPECT_FALSE(stringMember(R"("code")", "code"));
  EXPECT_FALSE(stringMember(R"({"code":"x"} trailing)", "code"));
}

}  // namespace
}  // namespace portwick::devserver::test
