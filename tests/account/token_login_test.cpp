#include "account/token_login.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "account/settings.hpp"
#include "account_fixture.hpp"
#include "support/fake_web_api.hpp"

namespace portwick::account {
namespace {

using test::FakeWebAPI;
using test::jsonReply;
using test::ReceivedRequest;
using test::Reply;

// Builds the exact file a login should leave. The values are inserted without JSON escaping, so it
// suits only those that need none; the doubled braces are fmt's way of writing single ones.
std::string settingsText(const std::string& api, const std::string& server,
                         const std::string& token) {
  return fmt::format(
      "{{\n  \"api_url\": \"{}\",\n  \"server_addr\": \"{}\",\n  \"token\": \"{}\"\n}}\n", api,
      server, token);
}

class TokenLoginTest : public AccountTest {
 protected:
  Result<LoginResult> login(std::string apiURL, std::string token,
                            std::chrono::milliseconds limit = kIdentityLimit) {
    auto r = run(Login(*web_, std::move(apiURL), "127.0.0.1:9000", std::move(token), limit));
    // An empty outer value means the login did not finish; errors of the login itself are in the
    // inner Result.
    if (!r) return fail("test: no outcome in time");
    return std::move(*r);
  }

  FakeWebAPI api_;
  const std::string token_ = api_.account().token;
};

TEST_F(TokenLoginTest, AcceptedTokenIsStoredWithTheTrimmedAPIURL) {
  // Both extra slashes must vanish from the request path and from the stored URL.
  auto r = login(api_.url("//"), token_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (LoginResult{"u-1", "alice", "admin"}));
  auto got = api_.waitRequest(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "GET");
  EXPECT_EQ(got->target, "/api/me");
  EXPECT_EQ(got->header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(got->count("User-Agent"), 0u);
  EXPECT_EQ(settings(), settingsText(api_.url(), "127.0.0.1:9000", token_));
}

TEST_F(TokenLoginTest, LoginWithTokenTakesTheURLAsItIs) {
  api_.setOverride([](const ReceivedRequest& r) -> std::optional<Reply> {
    // The URL's own slash stays and /api/me is appended, which gives the double slash. A trimmed
    // URL would miss this branch and not yield "bob".
    if (r.target == "//api/me") return jsonReply(200, R"({"username":"bob"})");
    return std::nullopt;
  });
  // Spaces around the token travel too: the request keeps the leading one (the transport
  // drops trailing white space of a field) and the settings keep both.
  auto r = run(loginWithToken(*web_, api_.url("/"), "edge:9000", " spaced "));
  ASSERT_TRUE(r && *r) << (r ? r->error().text() : "no outcome");
  // Fields absent from the reply end up as empty strings.
  EXPECT_EQ(**r, (LoginResult{"", "bob", ""}));
  auto got = api_.waitRequest(0);
  EXPECT_NE(got->raw.find("\r\nAuthorization: Bearer  spaced\r\n"), std::string::npos) << got->raw;
  EXPECT_EQ(settings(), settingsText(api_.url("/"), "edge:9000", " spaced "));
}

TEST_F(TokenLoginTest, IdentityReplies) {
  struct Case {
    std::string body;
    std::optional<LoginResult> want;  // nullopt: a decoding error
  };
  // Decoding stops after the first JSON value, so "a" is taken and what follows is ignored,
  // whereas the settings loader refuses such trailing text. A bare null gives an empty result, and
  // names match in any case. A wrong type, a body cut short or one of blanks only is an error.
  const Case cases[] = {
      {R"({"id":"7","username":"carol","role":"member","plan":{"seats":3},"x":[1]})",
       LoginResult{"7", "carol", "member"}},
      {R"({"id":"7","username":"carol"})", LoginResult{"7", "carol", ""}},
      {R"({"ID":"7","UserName":"carol","role":null})", LoginResult{"7", "carol", ""}},
      {R"(  {"username":"a"} {"username":"b"} trailing)", LoginResult{"", "a", ""}},
      {"null", LoginResult{}},
      {R"({"username":"a\u003cb\u003e","role":"\u00e9"})", LoginResult{"", "a<b>", "\xC3\xA9"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"<html>welcome</html>", std::nullopt},
      {R"({"username":42})", std::nullopt},
      {R"({"id":"7")", std::nullopt},
      {R"(["alice"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decodeLoginResult(c.body);
    if (c.want) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.body;
    } else {
      EXPECT_FALSE(r) << c.body;
    }
  }
  EXPECT_EQ(decodeLoginResult(R"({"role":true})").error().text(),
            "json: cannot unmarshal bool into identity reply field role of type string");
  EXPECT_EQ(decodeLoginResult("").error().text(), "unexpected end of JSON input");
}

TEST_F(TokenLoginTest, FailuresLeaveTheSettingsAlone) {
  // Stands for an earlier login; each failure below must leave exactly these bytes.
  test::writeFile(settingsPath(), "{\"token\":\"old\"}");
  struct Case {
    Reply reply;
    std::string error;  // empty: only checked to fail
  };
  Reply noContent;
  noContent.status = 204;
  Reply custom = jsonReply(403, R"({"error":"nope"})");
  custom.reason = "Nope Nope";
  // The JSON is never closed either, yet the size error is expected, so the limit has to take
  // effect before the body is decoded.
  Reply huge = jsonReply(200, R"({"username":")" + std::string(2 * kMaxReplyBytes, 'a'));
  // Breaks off inside a key, with 500 bytes announced, so the body ends early.
  Reply broken = jsonReply(200, R"({"id":"1","userna)");
  broken.headers.push_back({"Content-Length", "500"});
  broken.framing = Reply::Framing::kClose;
  // A 204 fails here, although attaching a domain accepts it. For a refused status the message is
  // built from the status line alone: the "invalid token" in the 401 body is not shown.
  const Case cases[] = {
      {noContent, "login failed with status 204 No Content"},
      {jsonReply(401, R"({"error":"invalid token"})"), "login failed with status 401 Unauthorized"},
      {custom, "login failed with status 403 Nope Nope"},
      {jsonReply(500, ""), "login failed with status 500 Internal Server Error"},
      {jsonReply(200, ""), "unexpected end of JSON input"},
      {jsonReply(200, "not json"), ""},
      {jsonReply(200, R"({"username":["a"]})"), ""},
      {huge, "identity reply exceeds 1 MiB"},
      {broken, ""},
  };
  for (const auto& c : cases) {
    // The reply is held by reference into cases, which outlives the login that login waits for.
    api_.setOverride([&c](const ReceivedRequest&) { return c.reply; });
    auto r = login(api_.url(), token_);
    ASSERT_FALSE(r) << c.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(r.error().text().find(token_), std::string::npos) << r.error().text();
    EXPECT_EQ(settings(), "{\"token\":\"old\"}") << c.error;
  }
}

TEST_F(TokenLoginTest, RedirectsAreFollowedUpToTen) {
  // /hop/N redirects to /hop/N-1, and /hop/0 to the identity.
  api_.setOverride([](const ReceivedRequest& r) -> std::optional<Reply> {
    // Returning nullopt leaves other paths to the fake server itself, so /api/me answers with its
    // own account, alice.
    if (!r.target.starts_with("/hop/")) return std::nullopt;
    const int n = std::stoi(r.target.substr(5));
    Reply hop;
    hop.status = 302;
    hop.headers = {{"Location", n == 0 ? std::string("/api/me") : fmt::format("/hop/{}", n - 1)}};
    return hop;
  });
  // The # turns the appended /api/me into a fragment, which is not sent, so the first request is
  // for /hop/9. Nine redirects lead from there to /hop/0 and the tenth to /api/me, just within the
  // limit.
  auto ten = run(loginWithToken(*web_, api_.url("/hop/9#"), "s:1", token_));
  ASSERT_TRUE(ten && *ten) << (ten ? ten->error().text() : "no outcome");
  EXPECT_EQ((*ten)->Username, "alice");
  // The successful login wrote this file; without removing it, the last check could not show that
  // the failed one writes nothing.
  std::filesystem::remove(settingsPath());

  // One hop more makes eleven redirects, so the chain is cut before the identity is reached.
  auto eleven = run(loginWithToken(*web_, api_.url("/hop/10#"), "s:1", token_));
  ASSERT_TRUE(eleven && !*eleven);
  EXPECT_NE(eleven->error().text().find("stopped after 10 redirects"), std::string::npos)
      << eleven->error().text();
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
}

TEST_F(TokenLoginTest, AServerThatNeverAnswersMeetsTheTimeLimit) {
  api_.setOverride([](const ReceivedRequest&) {
    Reply never;
    never.headDelay = std::chrono::hours(1);
    return never;
  });
  auto r = login(api_.url(), token_, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("GET \"{}\": time limit of 100ms exceeded while awaiting the response head",
                        api_.url("/api/me")));
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
}

// Schannel, the Windows client's TLS, reads no SSL_CERT_FILE.
#if defined(PORTWICK_TEST_TLS) && !defined(_WIN32)
TEST_F(TokenLoginTest, HTTPSVerifiesTheServerAgainstTheTrustedAuthorities) {
  FakeWebAPI secure(true);
  test::writeFile(home_.path() + "/ca.pem", secure.caPem());
  test::writeFile(home_.path() + "/other.pem", test::makeTestCertificates().caPem);
  {
    test::ScopedEnv trust("SSL_CERT_FILE", (home_.path() + "/other.pem").c_str());
    auto r = login(secure.url(), token_);
    ASSERT_FALSE(r);
    EXPECT_FALSE(std::filesystem::exists(settingsPath())) << r.error().text();
  }
  test::ScopedEnv trust("SSL_CERT_FILE", (home_.path() + "/ca.pem").c_str());
  auto r = login(secure.url(), token_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(settings(), settingsText(secure.url(), "127.0.0.1:9000", token_));
}
#endif

TEST_F(TokenLoginTest, ASettingsFileThatCannotBeWrittenFailsTheLogin) {
  // A regular file takes the name of the settings folder, so saving fails. The login then fails as
  // a whole, even though the server accepted the token.
  test::writeFile(home_.path() + "/portwick", "a file where the folder should be");
  auto r = login(api_.url(), token_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("portwick"), std::string::npos) << r.error().text();
}

TEST_F(TokenLoginTest, ATokenThatCannotBeSentIsNeverShown) {
  // A line feed cannot be part of a header field, so the token is refused before any request goes
  // out. The message must not quote even the part before the break.
  auto r = login(api_.url(), "sec\nret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("sec"), std::string::npos) << r.error().text();
  EXPECT_EQ(api_.requests().size(), 0u);
}

}  // namespace
}  // namespace portwick::account
