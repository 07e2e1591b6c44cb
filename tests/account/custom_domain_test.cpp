/*
 * Checks how a custom domain is attached to a tunnel, from building the endpoint URL to turning
 * the server's reply into success or an error text. The URL cases call customDomainURL directly
 * and need no server. The fixture's tests run ConfigureCustomDomain against a FakeWebAPI: an
 * override sets the reply, attach waits for the outcome, and the test then looks at the recorded
 * request or at the error. Error texts are compared exactly where they are fixed, so a change of
 * wording breaks these tests.
 */
#include "account/custom_domain.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "common/text.hpp"
#include "support/fake_web_api.hpp"

namespace portwick::account {
namespace {

using test::FakeWebAPI;
using test::jsonReply;
using test::ReceivedRequest;
using test::Reply;

TEST(CustomDomainURLTest, CheckedWrittenOutAndEscaped) {
  struct Case {
    std::string webURL, tunnelID, want;  // want empty: refused as an invalid web URL
  };
  // Trailing slashes of the web URL are dropped, the scheme is lower-cased, and the host's case
  // and a base path such as /app stay. The tunnel ID must remain one path segment, so "a/b c"
  // becomes a%2Fb%20c, while $&+:=@ pass unescaped. An empty ID is not refused and leaves the URL
  // ending in a slash.
  const Case cases[] = {
      {"http://127.0.0.1:3000/", "abc", "http://127.0.0.1:3000/api/client/tunnels/abc"},
      {"http://127.0.0.1:3000///", "abc", "http://127.0.0.1:3000/api/client/tunnels/abc"},
      {"HTTPS://Web.Example.com/app/", "t1", "https://Web.Example.com/app/api/client/tunnels/t1"},
      {"http://h", "a/b c;d,e?f", "http://h/api/client/tunnels/a%2Fb%20c%3Bd%2Ce%3Ff"},
      {"http://h", "$&+:=@-_.~", "http://h/api/client/tunnels/$&+:=@-_.~"},
      {"http://h", "", "http://h/api/client/tunnels/"},
      {"ftp://h", "t", ""},
      {"127.0.0.1:3000", "t", ""},
      {"web.example.com", "t", ""},
      {"http://", "t", ""},
      {"http:///path", "t", ""},
      {"http://h:port", "t", ""},
      {"", "t", ""},
  };
  for (const auto& c : cases) {
    auto url = customDomainURL(c.webURL, c.tunnelID);
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed text only when the assertion fails, so *url is read only
      // if a URL was returned after all.
      ASSERT_FALSE(url) << c.webURL << " gave " << *url;
      EXPECT_EQ(url.error().text(), fmt::format("invalid web URL {}", quote(c.webURL)));
    } else {
      ASSERT_TRUE(url) << c.webURL << ": " << url.error().text();
      EXPECT_EQ(*url, c.want) << c.webURL;
    }
  }
  // The input holds a real tab; the raw string expects a backslash and a t, since the message
  // quotes the URL with control characters escaped.
  EXPECT_EQ(customDomainURL("ftp://h\t/", "t").error().text(), R"(invalid web URL "ftp://h\t/")");
}

class CustomDomainTest : public AccountTest {
 protected:
  Result<void> attach(std::string webURL, std::string token, std::string tunnelID = "tun-1",
                      std::chrono::milliseconds limit = kCustomDomainLimit) {
    auto r = run(ConfigureCustomDomain(*web_, std::move(webURL), std::move(token),
                                       std::move(tunnelID), "d.example.com", limit));
    // Two layers of failure: an empty outer value means the operation never finished, while the
    // inner Result carries its own success or error.
    if (!r) return fail("test: no outcome in time");
    return std::move(*r);
  }

  FakeWebAPI api_;
  // Initialised from api_, so it has to be declared after it.
  const std::string token_ = api_.account().token;
};

TEST_F(CustomDomainTest, PatchCarriesTheTokenAndTheDomain) {
  auto ok = run(ConfigureCustomDomain(*web_, api_.url("/"), token_, "a/b c", "<d>.example.com"));
  ASSERT_TRUE(ok && *ok) << (ok ? ok->error().text() : "no outcome");
  auto got = api_.waitRequest(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "PATCH");
  // The web URL ended in a slash, yet the path starts with a single one.
  EXPECT_EQ(got->target, "/api/client/tunnels/a%2Fb%20c");
  EXPECT_EQ(got->header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(got->header("Content-Type"), "application/json");
  EXPECT_EQ(got->body, R"({"customDomain":"\u003cd\u003e.example.com"})");
}

TEST_F(CustomDomainTest, RefusedBeforeAnyRequest) {
  auto blank = attach(api_.url(), " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "access token is required");
  auto scheme = attach("ftp://127.0.0.1:1", token_);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text(), R"(invalid web URL "ftp://127.0.0.1:1")");
  // Counted after both refusals and before the successful call below, whose request is therefore
  // number 0.
  EXPECT_EQ(api_.requests().size(), 0u);

  // Spaces around a token pass the check and travel as they are.
  api_.setOverride([](const ReceivedRequest&) { return jsonReply(204, ""); });
  ASSERT_TRUE(attach(api_.url(), " " + token_));
  auto got = api_.waitRequest(0);
  ASSERT_TRUE(got);
  // Two spaces follow Bearer: the separator and the token's own leading one.
  EXPECT_NE(got->raw.find("\r\nAuthorization: Bearer  " + token_ + "\r\n"), std::string::npos);
}

TEST_F(CustomDomainTest, Replies) {
  struct Case {
    Reply reply;
    std::string error;  // empty: success
  };
  Reply noContent;
  noContent.status = 204;
  Reply html = jsonReply(500, "<html><body>oops</body></html>");
  Reply empty404;
  empty404.status = 404;
  // The padding alone reaches the size limit, so the whole body exceeds it and "taken" is not
  // used, although it comes first.
  Reply hugeJSON =
      jsonReply(409, R"({"error":"taken","pad":")" + std::string(kMaxErrorReplyBytes, 'x') + "\"}");
  // Announces 500 bytes but holds far fewer before the connection closes; a body cut short falls
  // back to the status text.
  Reply broken = jsonReply(409, R"({"error":"half)");
  broken.headers.push_back({"Content-Length", "500"});
  broken.framing = Reply::Framing::kClose;
  Reply custom = jsonReply(418, "");
  custom.reason = "Short And Stout";
  // An error field is used only if the body is one complete JSON value and the field a non-empty
  // string; its name matches in any case. Otherwise the status and the received reason phrase form
  // the message. A 201 succeeds without its body being parsed, and a 302 counts as a failure.
  const Case cases[] = {
      {noContent, ""},
      {jsonReply(201, "<not read>"), ""},
      {jsonReply(409, R"( {"error":"domain already in use","code":7} )"), "domain already in use"},
      {jsonReply(409, R"({"Error":"any case"})"), "any case"},
      {html, "web API returned 500 Internal Server Error"},
      {empty404, "web API returned 404 Not Found"},
      {hugeJSON, "web API returned 409 Conflict"},
      {broken, "web API returned 409 Conflict"},
      {jsonReply(409, R"({"error":""})"), "web API returned 409 Conflict"},
      {jsonReply(409, R"({"error":null})"), "web API returned 409 Conflict"},
      {jsonReply(409, R"({"error":42})"), "web API returned 409 Conflict"},
      {jsonReply(409, R"({"message":"x"})"), "web API returned 409 Conflict"},
      {jsonReply(409, R"({"error":"a"} {"error":"b"})"), "web API returned 409 Conflict"},
      {custom, "web API returned 418 Short And Stout"},
      {jsonReply(302, ""), "web API returned 302 Found"},
  };
  for (const auto& c : cases) {
    // The override keeps a reference into cases, so the request must be over before that array
    // goes; attach waits for the outcome.
    api_.setOverride([&c](const ReceivedRequest&) { return c.reply; });
    auto r = attach(api_.url(), token_);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.reply.status << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST_F(CustomDomainTest, TransportFailuresAndTheTimeLimit) {
  api_.setOverride([](const ReceivedRequest&) {
    Reply never;
    never.headDelay = std::chrono::hours(1);
    return never;
  });
  // The reply is an hour away, so the 100ms limit has to end the call.
  auto slow = attach(api_.url(), token_, "t", 100ms);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().text().find("time limit of 100ms exceeded"), std::string::npos)
      << slow.error().text();
  EXPECT_EQ(slow.error().text().find(token_), std::string::npos);

  // Nothing listens on the port of a server that has gone.
  std::string gone;
  {
    // The inner scope destroys the server while its URL lives on in gone, which makes the
    // connection attempt below fail.
    FakeWebAPI closed;
    gone = closed.url();
  }
  auto refused = attach(gone, token_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().find(token_), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace portwick::account
