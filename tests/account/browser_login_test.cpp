#include "account/browser_login.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <set>

#include "account/web_url.hpp"
#include "account_fixture.hpp"
#include "common/url_query.hpp"
#include "platform/secure_random.hpp"
#include "support/fake_web_api.hpp"
#include "support/raw_exchange.hpp"

namespace portwick::account {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::exchangeRaw;
using test::FakeWebAPI;
using test::jsonReply;
using test::ReceivedRequest;
using test::Reply;

// As long as a generated state, so that the callback cases can be exactly one character too long
// or too short.
const std::string kState(32, 'a');

// A URL that does not parse and a missing parameter both give an empty string, so the caller's
// expectation fails rather than this helper. Of a repeated name the first value counts.
std::string queryValue(const std::string& url, const std::string& name) {
  auto u = parseWebURL(url);
  if (!u) return {};
  auto q = url::parseQuery(u->rawQuery);
  return q.contains(name) ? q[name].front() : std::string();
}

TEST(BrowserLoginPartsTest, LoginPageURLListsItsParametersInByteOrder) {
  auto url = buildBrowserLoginURL("http://127.0.0.1:3000", "http://127.0.0.1:50123/callback",
                                  kState, "http://127.0.0.1:8080", "127.0.0.1:9000");
  ASSERT_TRUE(url) << url.error().text();
  // The ports and addresses inside the values are escaped, ":" as %3A and "/" as %2F, while the
  // page's own address stays as given.
  EXPECT_EQ(*url,
            "http://127.0.0.1:3000/cli-login?api_url=http%3A%2F%2F127.0.0.1%3A8080&callback=http%"
            "3A%2F%2F127.0.0.1%3A50123%2Fcallback&server=127.0.0.1%3A9000&state=" +
                kState);

  // A query already in the web app URL keeps its other parameters and loses the four; the
  // page's path is appended to the text, so it lands in the query's last value.
  auto merged =
      buildBrowserLoginURL("https://w.example.com/app?z=1&state=old&a=x y", "cb", "s", "a b", "");
  ASSERT_TRUE(merged) << merged.error().text();
  // The last input parameter, "a=x y", becomes "x y/cli-login" and is encoded as x+y%2Fcli-login.
  // The old state gives way to "s", and the empty server is still listed as "server=".
  EXPECT_EQ(*merged,
            "https://w.example.com/app?a=x+y%2Fcli-login&api_url=a+b&callback=cb&server=&state=s&"
            "z=1");

  auto bad = buildBrowserLoginURL("http://h:port", "cb", "s", "a", "b");
  ASSERT_FALSE(bad);
  // The quoted URL already ends in /cli-login, which pins that the path is joined on before the
  // URL is parsed.
  EXPECT_EQ(bad.error().text(),
            R"(invalid URL "http://h:port/cli-login": invalid port ":port" after host)");
}

TEST(BrowserLoginPartsTest, StateIsSixteenRandomBytesInHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto s = randomState(platform::secureRandomBytes);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->size(), 32u);
    EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos) << *s;
    seen.insert(*s);
  }
  // Four equal-free draws show that the bytes are fresh each time; a chance repeat among 128-bit
  // values is too unlikely to disturb the test.
  EXPECT_EQ(seen.size(), 4u);
  auto fixed = randomState([](std::span<unsigned char> out) -> Result<void> {
    // Since 17 is 0x11, byte i becomes the hex digit i twice: byte 1 gives 11, byte 10 gives 170
    // or aa, byte 15 gives 255 or ff. The expected text thus shows the byte order and that 00
    // keeps both digits.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 17);
    return {};
  });
  EXPECT_EQ(fixed, "00112233445566778899aabbccddeeff");
  // The error of the random source has to come back unchanged, with no state made from an unfilled
  // buffer.
  auto broken = randomState([](std::span<unsigned char>) -> Result<void> { return fail("dry"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "dry");
}

TEST(BrowserLoginPartsTest, CallbackAnswers) {
  const http::Headers plain = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"}};
  // `code` and `error` are what can end the wait. Rows with neither describe a caller that gets an
  // answer while the login goes on waiting.
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
    std::optional<std::string> code;  // handed to the login
    bool error;                       // an error handed to the login
  };
  const std::string s = kState;
  // The code in the first row decodes to " c-1" followed by a tab and a space, and is trimmed to
  // "c-1"; "+%20" in a later row is two spaces and trims to nothing, so it counts as missing. Of
  // two states the first decides: the right one before "wrong" passes, the reverse order is
  // refused. The method and the path must match exactly, so "get", "/callback/" and "/Callback"
  // fail even with the right state and a code.
  const Case cases[] = {
      {"GET", "/callback?state=" + s + "&code=%20c-1%09+", 200,
       "portwick login succeeded. You can return to the terminal.", "c-1", false},
      {"GET", "/callback?code=c&state=" + s + "&state=wrong", 200,
       "portwick login succeeded. You can return to the terminal.", "c", false},
      // A caller without the state is refused but cannot end the login.
      {"GET", "/callback?state=wrong&state=" + s + "&code=c", 400, "invalid login state\n",
       std::nullopt, false},
      {"GET", "/callback?state=" + s + "0&code=c", 400, "invalid login state\n", std::nullopt,
       false},
      {"GET", "/callback?state=" + s.substr(1) + "&code=c", 400, "invalid login state\n",
       std::nullopt, false},
      {"GET", "/callback?code=c", 400, "invalid login state\n", std::nullopt, false},
      {"GET", "/callback", 400, "invalid login state\n", std::nullopt, false},
      {"GET", "/callback?state=" + s, 400, "missing code in callback\n", std::nullopt, true},
      {"GET", "/callback?state=" + s + "&code=+%20", 400, "missing code in callback\n",
       std::nullopt, true},
      {"POST", "/callback?state=" + s + "&code=c", 405, "method not allowed\n", std::nullopt,
       false},
      {"HEAD", "/callback?state=" + s + "&code=c", 405, "method not allowed\n", std::nullopt,
       false},
      {"get", "/callback?state=" + s + "&code=c", 405, "method not allowed\n", std::nullopt, false},
      {"GET", "/callback/?state=" + s + "&code=c", 404, "404 page not found\n", std::nullopt,
       false},
      {"GET", "/Callback?state=" + s + "&code=c", 404, "404 page not found\n", std::nullopt, false},
      {"GET", "/", 404, "404 page not found\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    CallbackAnswer a = answerCallback(c.method, c.target, kState);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(a.error.has_value(), c.error) << c.method << " " << c.target;
    // The headers of the 200 and 404 answers are not compared here.
    if (c.status == 400 || c.status == 405) {
      EXPECT_EQ(a.headers, plain) << c.target;
    }
  }
}

// Runs whole logins in which the same thread serves the callback and plays the browser. A browser
// function must therefore start its work and return; waiting in it for the callback's answer would
// keep the login from ever giving one.
class BrowserLoginTest : public AccountTest {
 protected:
  // Stands in for the browser: follows the login page URL (the fake web app sends it on to
  // the callback) and keeps what it was finally answered.
  void follow(std::string url, std::string method = "GET") {
    // The captures own the URL and the method because the request outlives the call to follow();
    // co_spawn keeps the lambda alive until its coroutine ends.
    asio::co_spawn(
        io_,
        [this, url = std::move(url), method = std::move(method)]() -> asio::awaitable<void> {
          http::Request req;
          req.method = method;
          req.url = url;
          req.maxRedirects = 10;
          req.timeout = std::chrono::seconds(10);
          auto reply = co_await web_->send(std::move(req));
          // A transport error is kept as its text, so a failed comparison shows what went wrong
          // instead of an empty list.
          browserSaw_.push_back(reply ? reply->statusText() + " " + reply->body
                                      : reply.error().text());
        },
        asio::detached);
  }

  // Without an argument the browser is follow(). Tests that are about the time limit set a shorter
  // `wait`, since run() itself gives up after 10 seconds by default.
  BrowserLoginOptions options(std::function<Result<void>(const std::string&)> browser = {}) {
    BrowserLoginOptions o;
    o.wait = std::chrono::seconds(10);
    o.readHeaderLimit = std::chrono::seconds(5);
    o.openBrowser = browser ? std::move(browser) : [this](const std::string& url) -> Result<void> {
      follow(url);
      return {};
    };
    return o;
  }

  BrowserLoginOutcome login(BrowserLoginOptions o) {
    // The surplus slashes on both URLs are deliberate input:
    // ApprovedLoginStoresTheExchangedSettings expects the login page address and its api_url
    // without them.
    auto r = run(
        BrowserLogin(*web_, api_.url("//"), "http://api.example.com/", "edge:9000", std::move(o)));
    // An exception thrown by the login lands here as well, because run() then leaves its result
    // empty until the limit passes.
    if (!r) return {fail("test: no outcome in time"), ""};
    // The login can finish before the browser has read its page, so the loop runs on until an
    // answer is recorded. The second condition ends this for tests whose browser sends nothing
    // through web_.
    runUntil([this] { return !browserSaw_.empty() || web_->pending() == 0; });
    return std::move(*r);
  }

  FakeWebAPI api_;
  std::vector<std::string> browserSaw_;
};

TEST_F(BrowserLoginTest, ApprovedLoginStoresTheExchangedSettings) {
  FakeWebAPI::Account acct = api_.account();
  // The slash at the end makes it visible that the exchanged URL is used as it came: the identity
  // request arrives as "//api/me", and the settings file keeps the slash.
  acct.exchangeAPIURL = api_.url("/");
  acct.userID = "";
  api_.setAccount(acct);
  // The identity request goes to the exchanged API URL as it is; its own answer is not the
  // identity shown.
  api_.setOverride([](const ReceivedRequest& r) -> std::optional<Reply> {
    if (r.target == "//api/me") return jsonReply(200, R"({"id":"9","username":"me","role":"r"})");
    return std::nullopt;
  });
  BrowserLoginOutcome o = login(options());
  ASSERT_TRUE(o.result) << o.result.error().text();
  // The empty id from the exchange stays empty; it is not filled in with the "9" that /api/me
  // answers.
  EXPECT_EQ(*o.result, (LoginResult{"", "alice", "admin"}));
  EXPECT_EQ(browserSaw_, std::vector<std::string>{
                             "200 OK portwick login succeeded. You can return to the terminal."});

  // The login page got the trimmed API URL and the server as given.
  EXPECT_TRUE(
      o.loginURL.starts_with(api_.url("/cli-login?api_url=http%3A%2F%2Fapi.example.com&"
                                      "callback=http%3A%2F%2F127.0.0.1%3A")))
      << o.loginURL;
  EXPECT_EQ(queryValue(o.loginURL, "server"), "edge:9000");
  EXPECT_EQ(queryValue(o.loginURL, "state").size(), 32u);

  auto reqs = api_.requests();
  // Request 0 is the login page, 1 the exchange and 2 the identity check. Their order matters, as
  // the token of the third comes from the second.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/cli-login/exchange");
  EXPECT_EQ(reqs[1].body, R"({"code":"code-77"})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  // No token exists before the exchange has answered, so none may be sent with it.
  EXPECT_EQ(reqs[1].count("Authorization"), 0u);
  EXPECT_EQ(reqs[2].target, "//api/me");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + acct.token);
  // The doubled braces are fmt's escape for single ones. The stored server address differs from
  // the "edge:9000" handed to BrowserLogin: what the exchange returned is what counts.
  EXPECT_EQ(settings(), fmt::format("{{\n  \"api_url\": \"{}\",\n  \"server_addr\": "
                                    "\"127.0.0.1:9000\",\n  \"token\": \"{}\"\n}}\n",
                                    api_.url("/"), acct.token));
}

TEST_F(BrowserLoginTest, ACallbackWithoutACodeLogsNobodyIn) {
  api_.setApproval(FakeWebAPI::Approval::kNoCode);
  BrowserLoginOutcome o = login(options());
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "missing code in callback");
  EXPECT_FALSE(o.loginURL.empty());
  EXPECT_EQ(browserSaw_, std::vector<std::string>{"400 Bad Request missing code in callback\n"});
  // rfind at position 0 returns 0 just when the target begins with the text. Every request being a
  // login page request means that no exchange was tried.
  for (const auto& r : api_.requests()) EXPECT_EQ(r.target.rfind("/cli-login?", 0), 0u) << r.target;
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
}

// The callback's address that a login page URL names.
tcp::endpoint callbackEndpoint(const std::string& loginURL) {
  const auto at = *parseWebURL(queryValue(loginURL, "callback"));
  const auto colon = at.host.find(':');
  return {asio::ip::make_address(at.host.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(at.host.substr(colon + 1)))};
}

// The query goes in as it is, so callers pass it already encoded, for example "code=+" for a
// single space.
std::string callbackRequest(const std::string& method, const std::string& query) {
  return fmt::format("{} /callback?{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", method,
                     query);
}

// Stands in for callers of the callback: sends each query with its method in turn, on a
// connection of its own, and keeps each raw answer in `saw`.
std::function<Result<void>(const std::string&)> callbackCallers(
    asio::io_context& io, std::vector<std::string>& saw,
    std::vector<std::pair<std::string, std::string>> calls) {
  // `io` and `saw` are held by reference and must outlive the login. The calls are copied into the
  // coroutine, which goes on after this function has returned.
  return [&io, &saw, calls = std::move(calls)](const std::string& url) -> Result<void> {
    const tcp::endpoint ep = callbackEndpoint(url);
    const std::string state = queryValue(url, "state");
    asio::co_spawn(
        io,
        [&saw, calls, ep, state]() -> asio::awaitable<void> {
          // Each call waits for the answer to the one before, so the entries in `saw` stand in the
          // order of `calls`.
          for (const auto& [method, query] : calls) {
            std::string q = query;
            // The state is not known until the login has built its URL, so queries carry the
            // placeholder "{state}", 7 characters long, which is replaced here. A query without it
            // is sent unchanged.
            if (const auto at = q.find("{state}"); at != std::string::npos) {
              q.replace(at, 7, state);
            }
            saw.push_back(co_await exchangeRaw(ep, callbackRequest(method, q)));
          }
        },
        asio::detached);
    return {};
  };
}

TEST_F(BrowserLoginTest, CallersWithoutTheStateCannotEndTheLogin) {
  // A POST, a wrong state and a missing state are each refused; the wait goes on until the
  // right callback comes, and that one logs the user in.
  FakeWebAPI::Account acct = api_.account();
  acct.exchangeAPIURL = api_.url("");
  api_.setAccount(acct);
  const std::string code = acct.code;
  // The first caller has the right state but the wrong method, and the next two have the right
  // method but no valid state, so each refusal has a single cause.
  BrowserLoginOutcome o =
      login(options(callbackCallers(io_, browserSaw_,
                                    {{"POST", "code=c&state={state}"},
                                     {"GET", "code=c&state=no"},
                                     {"GET", "code=c"},
                                     {"GET", "code=" + code + "&state={state}"}})));
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(*o.result, (LoginResult{"u-1", "alice", "admin"}));
  // The login can return before the last caller has read its answer, and browserSaw_[3] must exist
  // before it is looked at.
  ASSERT_TRUE(runUntil([this] { return browserSaw_.size() == 4; }));
  EXPECT_TRUE(browserSaw_[0].starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << browserSaw_[0];
  EXPECT_TRUE(browserSaw_[0].ends_with("\r\n\r\nmethod not allowed\n")) << browserSaw_[0];
  for (int i : {1, 2}) {
    EXPECT_TRUE(browserSaw_[i].starts_with("HTTP/1.1 400 Bad Request\r\n")) << browserSaw_[i];
    EXPECT_TRUE(browserSaw_[i].ends_with("\r\n\r\ninvalid login state\n")) << browserSaw_[i];
  }
  EXPECT_TRUE(browserSaw_[3].starts_with("HTTP/1.1 200 OK\r\n")) << browserSaw_[3];
  EXPECT_TRUE(std::filesystem::exists(settingsPath()));
}

TEST_F(BrowserLoginTest, AMissingCodeWithTheRightStateStillEndsTheLogin) {
  // After a refused stranger, the right state without a code ends the attempt, although a
  // complete callback follows at once.
  const std::string code = api_.account().code;
  // "code=+" decodes to one space, which is trimmed away, so the second call has the right state
  // and no code.
  BrowserLoginOutcome o =
      login(options(callbackCallers(io_, browserSaw_,
                                    {{"GET", "code=c&state=no"},
                                     {"GET", "code=+&state={state}"},
                                     {"GET", "code=" + code + "&state={state}"}})));
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "missing code in callback");
  // The third call is merely counted: what a caller is told once the attempt has ended is left
  // open here.
  ASSERT_TRUE(runUntil([this] { return browserSaw_.size() == 3; }));
  EXPECT_TRUE(browserSaw_[0].ends_with("\r\n\r\ninvalid login state\n")) << browserSaw_[0];
  EXPECT_TRUE(browserSaw_[1].ends_with("\r\n\r\nmissing code in callback\n")) << browserSaw_[1];
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
}

TEST_F(BrowserLoginTest, ATimeLimitAfterARefusedCallbackIsStillTheTimeLimit) {
  // A stranger's callback is on its way before the wait begins; the wait still ends only
  // at its time limit, and says so.
  tcp::socket stranger(io_);
  // Connect and write block, although the login that should accept runs on this same thread. That
  // works because the system completes connections to a listening socket by itself and buffers the
  // short request, so the callback has to be listening before openBrowser is called.
  auto o = options([&stranger](const std::string& url) -> Result<void> {
    stranger.connect(callbackEndpoint(url));
    asio::write(stranger, asio::buffer(callbackRequest("GET", "code=c&state=no")));
    return {};
  });
  o.wait = 200ms;
  BrowserLoginOutcome out = login(o);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text(), "timed out waiting for browser login");
  // The browser function succeeded, so there is no failure to attach as the cause.
  EXPECT_EQ(out.result.error().cause(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
}

TEST_F(BrowserLoginTest, WaitingEnds) {
  auto never = options([](const std::string&) -> Result<void> { return {}; });
  never.wait = 30ms;
  BrowserLoginOutcome timedOut = login(never);
  ASSERT_FALSE(timedOut.result);
  EXPECT_EQ(timedOut.result.error().text(), "timed out waiting for browser login");
  EXPECT_EQ(timedOut.result.error().cause(), nullptr);
  // The URL is returned although the login timed out, so a caller can still show it.
  EXPECT_FALSE(timedOut.loginURL.empty());

  auto broken = options([](const std::string&) -> Result<void> { return fail("no browser"); });
  broken.wait = 30ms;
  BrowserLoginOutcome unopened = login(broken);
  ASSERT_FALSE(unopened.result);
  // When the browser could not be started, the time limit's message also carries the URL to open
  // by hand and the reason, and the reason is kept as the cause.
  EXPECT_EQ(unopened.result.error().text(),
            "timed out waiting for browser login; open this URL manually: " + unopened.loginURL +
                " (browser open failed: no browser)");
  ASSERT_NE(unopened.result.error().cause(), nullptr);
  EXPECT_EQ(unopened.result.error().cause()->text(), "no browser");

  // The browser could not be started, yet the page was opened some other way.
  api_.setApproval(FakeWebAPI::Approval::kNoCode);
  BrowserLoginOutcome refused = login(options([this](const std::string& url) -> Result<void> {
    follow(url);
    return fail("no browser");
  }));
  ASSERT_FALSE(refused.result);
  // The callback did arrive here, so the message leaves out the advice to open the URL and still
  // names the browser's failure.
  EXPECT_EQ(refused.result.error().text(),
            "missing code in callback (browser open failed: no browser)");
  ASSERT_NE(refused.result.error().cause(), nullptr);
  EXPECT_EQ(refused.result.error().cause()->text(), "no browser");
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
}

// A browser that cannot start: the login page's URL is handed out at once, and the wait
// goes on for the callback of the page opened by hand. A browser that starts is not told of.
TEST_F(BrowserLoginTest, WithoutABrowserTheURLIsToldAtOnceAndTheWaitGoesOn) {
  std::vector<std::string> told;
  auto unopened = options([](const std::string&) -> Result<void> { return fail("no browser"); });
  unopened.browserFailed = [this, &told](const std::string& url) {
    told.push_back(url);
    EXPECT_TRUE(browserSaw_.empty()) << "told before anything came back";
    follow(url);  // the user opens the page by hand
  };
  BrowserLoginOutcome byHand = login(unopened);
  ASSERT_TRUE(byHand.result) << byHand.result.error().text();
  EXPECT_EQ(told, std::vector<std::string>{byHand.loginURL});
  EXPECT_TRUE(std::filesystem::exists(settingsPath()));

  told.clear();
  auto opened = options();
  opened.browserFailed = [&told](const std::string& url) { told.push_back(url); };
  BrowserLoginOutcome inTheBrowser = login(opened);
  ASSERT_TRUE(inTheBrowser.result) << inTheBrowser.result.error().text();
  EXPECT_TRUE(told.empty());
}

TEST_F(BrowserLoginTest, FailuresBeforeThePageExistsReturnNoURL) {
  // Stays false through both attempts below: with no valid login page URL there is nothing to
  // open.
  bool opened = false;
  auto o = options([&opened](const std::string&) -> Result<void> {
    opened = true;
    return {};
  });
  o.randomBytes = [](std::span<unsigned char>) -> Result<void> { return fail("no entropy"); };
  BrowserLoginOutcome noRandom = login(o);
  ASSERT_FALSE(noRandom.result);
  EXPECT_EQ(noRandom.result.error().text(), "no entropy");
  EXPECT_EQ(noRandom.loginURL, "");

  // Back to the empty function that options() leaves, so the second attempt gets past the state
  // and fails on the URL.
  o.randomBytes = {};
  // Calls BrowserLogin directly, since login() would pass the fake web app's own URL.
  auto badURL = run(BrowserLogin(*web_, "http://h:port/", "a", "b", o));
  ASSERT_TRUE(badURL);
  ASSERT_FALSE(badURL->result);
  EXPECT_EQ(badURL->result.error().text(),
            R"(invalid URL "http://h:port/cli-login": invalid port ":port" after host)");
  EXPECT_EQ(badURL->loginURL, "");
  EXPECT_FALSE(opened);
}

TEST_F(BrowserLoginTest, FailuresAfterTheCallbackKeepTheURL) {
  // The exchange is refused.
  api_.setOverride([](const ReceivedRequest& r) -> std::optional<Reply> {
    if (r.target == "/api/cli-login/exchange") return jsonReply(400, R"({"error":"expired"})");
    return std::nullopt;
  });
  BrowserLoginOutcome refused = login(options());
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().text(), R"(browser login exchange failed: {"error":"expired"})");
  EXPECT_FALSE(refused.loginURL.empty());

  // The exchanged token does not pass the identity check.
  api_.setOverride([](const ReceivedRequest& r) -> std::optional<Reply> {
    // This override takes the place of the first one, so the exchange gets its normal reply again
    // and the identity check is what fails.
    if (r.target == "/api/me") return jsonReply(401, "");
    return std::nullopt;
  });
  BrowserLoginOutcome rejected = login(options());
  ASSERT_FALSE(rejected.result);
  // With an empty body the message falls back to the status line, whereas the exchange error above
  // quotes the body it received.
  EXPECT_EQ(rejected.result.error().text(), "login failed with status 401 Unauthorized");
  EXPECT_FALSE(rejected.loginURL.empty());
  // Covers both attempts: a token that was exchanged but then refused must not reach the settings
  // file either.
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
}

// Runs the code exchange alone, with no callback and no browser. The override gives the same reply
// to whatever is requested, and the surplus slashes in the base URL must not show up in the
// request path.
class ExchangeTest : public AccountTest {
 protected:
  Result<std::pair<LoginResult, BrowserExchangeResult>> exchange(Reply reply) {
    api_.setOverride([reply](const ReceivedRequest&) { return reply; });
    auto r = run(exchangeBrowserLogin(*web_, api_.url("///"), "c"));
    if (!r) return fail("test: no outcome in time");
    return std::move(*r);
  }

  FakeWebAPI api_;
};

TEST_F(ExchangeTest, Replies) {
  auto full =
      exchange(jsonReply(200, R"({"token":"t","apiURL":"a/","serverAddr":"s:1",)"
                              R"("user":{"id":"i","username":"u","role":"r","x":1},"y":2})"));
  ASSERT_TRUE(full) << full.error().text();
  // The members "x" and "y" in the reply are unknown to the login and must be ignored, not
  // refused.
  EXPECT_EQ(full->first, (LoginResult{"i", "u", "r"}));
  // The API URL is handed on with its slash, just as it was received.
  EXPECT_EQ(full->second.APIURL, "a/");
  EXPECT_EQ(api_.waitRequest(0)->target, "/api/cli-login/exchange");

  auto noUser = exchange(jsonReply(200, R"({"token":"t","apiURL":"a","serverAddr":"s"})"));
  ASSERT_TRUE(noUser) << noUser.error().text();
  // A reply without a user is still a success; the identity is then empty.
  EXPECT_EQ(noUser->first, LoginResult{});

  Reply empty400;
  empty400.status = 400;
  // This body is white space but not empty, so the message takes the form that quotes the body,
  // with nothing left to quote. The reply above, with no body at all, gives the status instead.
  Reply spaces = jsonReply(502, " \r\n\t ");
  // One space and 5000 letters make 5001 bytes. The expected 4095 letters fit a body cut at 4096
  // bytes first and trimmed afterwards, the space having used up one byte.
  Reply long500 = jsonReply(500, " " + std::string(5000, 'x'));
  // Announces 100 bytes, sends 12 and closes. The part that arrived is still quoted, so the broken
  // transfer does not hide the server's own words.
  Reply cut = jsonReply(403, "partial body");
  cut.headers.push_back({"Content-Length", "100"});
  cut.framing = Reply::Framing::kClose;
  struct Case {
    Reply reply;
    std::string error;
  };
  // A value of the wrong type is reported before missing members are: {"token":1} also lacks the
  // API URL and the server, yet yields the type error. The body "null" parses and counts as a
  // reply with nothing in it, while an empty body is a JSON error.
  const Case cases[] = {
      {jsonReply(200, R"({"token":"t","apiURL":"a","serverAddr":""})"),
       "browser login exchange returned incomplete data"},
      {jsonReply(200, R"({"token":"t","serverAddr":"s"})"),
       "browser login exchange returned incomplete data"},
      {jsonReply(200, "null"), "browser login exchange returned incomplete data"},
      {jsonReply(200, R"({"token":1})"),
       "json: cannot unmarshal number into exchange reply field token of type string"},
      {jsonReply(200, R"({"user":"u"})"),
       "json: cannot unmarshal string into exchange reply field user of type object"},
      {jsonReply(200, ""), "unexpected end of JSON input"},
      {jsonReply(400, R"({"error":"invalid code"})"),
       R"(browser login exchange failed: {"error":"invalid code"})"},
      {empty400, "browser login exchange failed with status 400 Bad Request"},
      {spaces, "browser login exchange failed: "},
      {long500, "browser login exchange failed: " + std::string(4095, 'x')},
      {cut, "browser login exchange failed: partial body"},
  };
  for (const auto& c : cases) {
    auto r = exchange(c.reply);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace portwick::account
