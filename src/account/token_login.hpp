#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "common/result.hpp"
#include "http/client.hpp"

namespace portwick::account {

using namespace std::chrono_literals;

// The identity of the logged-in user, as the web API's /api/me reply gives it.
struct LoginResult {
  std::string UserID;    // id
  std::string Username;  // username
  std::string Role;      // role

  friend bool operator==(const LoginResult&, const LoginResult&) = default;
};

// Whole-request limit of the identity request, redirects included.
inline constexpr std::chrono::milliseconds kIdentityLimit = 10s;
// Redirects followed at most by a web API request, as an HTTP client does by default.
inline constexpr int kMaxRedirects = 10;
// The most of a successful JSON reply that is read; its first value must lie within it.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// Checks `token` against the web API at `apiURL` (every trailing "/" removed first) and,
// when it is accepted, stores the API URL, control address and token as the settings.
// See loginWithToken.
boost::asio::awaitable<Result<LoginResult>> Login(http::Client& web, std::string apiURL,
                                                  std::string serverAddr, std::string token,
                                                  std::chrono::milliseconds limit = kIdentityLimit);

// GET apiURL + "/api/me" with "Authorization: Bearer <token>" (nothing trimmed). Status 200
// with a decodable identity saves exactly the three values given and returns the identity;
// any other status fails with "login failed with status <code> <reason>"; request, transport
// and time-limit failures are the HTTP client's errors. Nothing is saved on any failure, and
// no error text holds the token.
boost::asio::awaitable<Result<LoginResult>> loginWithToken(
    http::Client& web, std::string apiURL, std::string serverAddr, std::string token,
    std::chrono::milliseconds limit = kIdentityLimit);

// The identity that the web API at `apiURL` gives for `token`: GET apiURL + "/api/me",
// with the failures of loginWithToken, and nothing saved.
boost::asio::awaitable<Result<LoginResult>> fetchIdentity(
    http::Client& web, const std::string& apiURL, const std::string& token,
    std::chrono::milliseconds limit = kIdentityLimit);

// Decodes an /api/me reply body (its first JSON value).
Result<LoginResult> decodeLoginResult(std::string_view body);

// The request options shared by the web API calls: `limit`, redirects as an HTTP client
// follows them, compressed replies accepted, at most `maxBody` body bytes read (a longer
// body is cut there), and a body read that fails after the head still yields the reply.
http::Request webAPIRequest(std::string method, std::string url, std::chrono::milliseconds limit,
                            std::size_t maxBody);

}  // namespace portwick::account
