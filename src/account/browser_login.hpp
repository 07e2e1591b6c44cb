#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "account/token_login.hpp"
#include "common/result.hpp"
#include "http/client.hpp"

namespace portwick::account {

// How long the login waits for the browser to come back.
inline constexpr std::chrono::milliseconds kBrowserLoginWait = 300s;
// How long a request to the login callback may take to send its head.
inline constexpr std::chrono::milliseconds kCallbackReadHeaderLimit = 5s;
// Whole-request limit of the code exchange.
inline constexpr std::chrono::milliseconds kExchangeLimit = 15s;

// What a browser login may be given in place of the real thing (tests shorten the limits
// and stand in for the browser and the random source).
struct BrowserLoginOptions {
  std::chrono::milliseconds wait = kBrowserLoginWait;
  std::chrono::milliseconds readHeaderLimit = kCallbackReadHeaderLimit;
  std::chrono::milliseconds exchangeLimit = kExchangeLimit;
  std::chrono::milliseconds identityLimit = kIdentityLimit;
  // Opens the login page; by default the user's browser.
  std::function<Result<void>(const std::string& url)> openBrowser;
  // Told the login page URL at once when the browser could not be opened, before the wait
  // (which goes on: the user may open the page by hand). Nothing by default.
  std::function<void(const std::string& url)> browserFailed;
  // Fills the bytes of the state value; by default the secure random source.
  std::function<Result<void>(std::span<unsigned char>)> randomBytes;
};

// The outcome of a browser login: the identity or the error, and the login page URL once
// it has been built (empty when the attempt failed before that).
struct BrowserLoginOutcome {
  Result<LoginResult> result;
  std::string loginURL;
};

// Logs in through the browser: opens the web app's login page with a loopback callback
// on 127.0.0.1, waits for the callback's one-time code (at most options.wait), exchanges
// it at the web app, then runs token login with the exchanged API URL, control address and
// token, which stores them. The identity returned is the exchange reply's user. A callback
// with a wrong or missing state is answered 400 "invalid login state" and the wait goes on;
// one with the right state but without a code ends the attempt with "missing code in
// callback"; the wait ends with "timed out waiting for browser login". When the browser
// could not be opened, the error says so too and keeps the browser's error as its cause.
// Nothing is stored unless the whole login succeeds.
boost::asio::awaitable<BrowserLoginOutcome> BrowserLogin(http::Client& web, std::string webURL,
                                                         std::string apiURL, std::string serverAddr,
                                                         BrowserLoginOptions options = {});

// The state value: 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> randomState(
    const std::function<Result<void>(std::span<unsigned char>)>& randomBytes);

// The login page URL: webURL + "/cli-login" with the query parameters api_url, callback,
// server and state set (each replacing any earlier value), keys in byte order, escaped as
// query components. Fails when webURL + "/cli-login" does not parse.
Result<std::string> buildBrowserLoginURL(std::string_view webURL, std::string_view callbackURL,
                                         std::string_view state, std::string_view apiURL,
                                         std::string_view serverAddr);

// The code that a callback's raw query carries: the first `state` must equal
// `expectedState` ("invalid login state"), then the first `code`, white space removed,
// must not be empty ("missing code in callback").
Result<std::string> payloadFromCallback(std::string_view rawQuery, std::string_view expectedState);

// How the callback server answers one request, and what the answer hands to the waiting
// login: a code or an error that ends the login (or neither).
struct CallbackAnswer {
  unsigned status = 200;
  http::Headers headers;
  std::string body;
  std::optional<std::string> code;
  std::optional<Error> error;
};

// The answer to `method` `target` on the callback server: only the exact path /callback
// is served (404 elsewhere), GET only (405), then 400 with the error or 200. A wrong or
// missing state is answered 400 but hands nothing to the login.
CallbackAnswer answerCallback(std::string_view method, std::string_view target,
                              std::string_view expectedState);

// The code exchange's reply.
struct BrowserExchangeResult {
  std::string Token;       // token
  std::string APIURL;      // apiURL
  std::string ServerAddr;  // serverAddr
  struct {
    std::string ID;        // id
    std::string Username;  // username
    std::string Role;      // role
  } User;                  // user
};

// POSTs {"code": code} to webURL (trailing "/" removed) + "/api/cli-login/exchange"
// within `limit`. Status 200 needs token, apiURL and serverAddr ("browser login exchange
// returned incomplete data"); another status fails with "browser login exchange failed: "
// and the first 4096 bytes of the body, white space removed, or, for an empty body,
// "browser login exchange failed with status <code> <reason>". Returns the identity from
// the reply's user and the whole reply.
boost::asio::awaitable<Result<std::pair<LoginResult, BrowserExchangeResult>>> exchangeBrowserLogin(
    http::Client& web, std::string webURL, std::string code,
    std::chrono::milliseconds limit = kExchangeLimit);

}  // namespace portwick::account
