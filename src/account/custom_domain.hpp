#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/client.hpp"

namespace portwick::account {

using namespace std::chrono_literals;

// Whole-request limit of the custom-domain request.
inline constexpr std::chrono::milliseconds kCustomDomainLimit = 20s;
// The most of an error reply that is read.
inline constexpr std::size_t kMaxErrorReplyBytes = 4096;

// The request URL for attaching a domain to `tunnelID`: the web app URL (every trailing
// "/" removed, checked to be http or https with a host) written out again, then
// "/api/client/tunnels/" and the tunnel identity escaped as one path segment. Fails with
// "invalid web URL <quoted webURL>".
Result<std::string> customDomainURL(std::string_view webURL, std::string_view tunnelID);

// Asks the web API to attach `domain` to the tunnel `tunnelID`: PATCH customDomainURL with
// the bearer token and {"customDomain": domain}, through `web`, within `limit`. Any 2xx
// status is success. Another status fails with the reply's non-empty "error" text when the
// first 4096 bytes of its body are exactly one JSON object holding one, else with
// "web API returned <code> <reason>". Fails before any request with "invalid web URL ..."
// or, for a token that is empty or white space, "access token is required"; request,
// transport and time-limit failures are the HTTP client's errors. Never holds the token.
boost::asio::awaitable<Result<void>> ConfigureCustomDomain(
    http::Client& web, std::string webURL, std::string token, std::string tunnelID,
    std::string domain, std::chrono::milliseconds limit = kCustomDomainLimit);

// The error of a reply whose status is not 2xx, from at most kMaxErrorReplyBytes of its body.
Error customDomainReplyError(const http::Response& reply);

}  // namespace portwick::account
