/*
 * Attaches a custom domain to a tunnel with one PATCH request to the web API.
 * ConfigureCustomDomain builds the address through customDomainURL and checks the token before
 * anything is sent, then turns the reply's status into success or, through customDomainReplyError,
 * into an error. The functions share no state.
 */
#include "account/custom_domain.hpp"

#include <fmt/format.h>

#include "account/reply_json.hpp"
#include "account/token_login.hpp"
#include "account/web_url.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "common/url_escape.hpp"

namespace portwick::account {

namespace asio = boost::asio;

Result<std::string> customDomainURL(std::string_view webURL, std::string_view tunnelID) {
  auto parsed = parseWebURL(trimTrailingSlashes(webURL));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return fail(fmt::format("invalid web URL {}", quote(webURL)));
  }
  // A slash left at the end here would double up with the one that starts the API path.
  std::string address(trimTrailingSlashes(parsed->serialise()));
  address += "/api/client/tunnels/";
  address += url::escapePathSegment(tunnelID);
  return address;
}

Error customDomainReplyError(const http::Response& reply) {
  std::string text;
  // A failed decode is not reported itself: a body that is not JSON, an object without "error" and
  // an empty "error" all end in the status text below.
  const ReplyField fields[] = {{"error", &text}};
  // Only the first bytes were read: a longer object is cut off there and does not decode.
  if (decodeOnlyValue(reply.body, fields, "error reply") && !text.empty()) {
    return Error(std::move(text));
  }
  return Error(fmt::format("web API returned {}", reply.statusText()));
}

asio::awaitable<Result<void>> ConfigureCustomDomain(http::Client& web, std::string webURL,
                                                    std::string token, std::string tunnelID,
                                                    std::string domain,
                                                    std::chrono::milliseconds limit) {
  auto url = customDomainURL(webURL, tunnelID);
  if (!url) co_return fail(std::move(url).error());
  if (trimWhiteSpace(token).empty()) co_return fail("access token is required");

  std::string body = "{\"customDomain\":";
  json::appendString(body, domain);
  body += '}';
  http::Request req = webAPIRequest("PATCH", std::move(*url), limit, kMaxErrorReplyBytes);
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  auto reply = co_await web.send(std::move(req));
  if (!reply) co_return fail(std::move(reply).error());
  // The body of a success is not looked at, so a 204 without content counts the same as a 200.
  if (reply->status >= 200 && reply->status <= 299) co_return Result<void>{};
  co_return fail(customDomainReplyError(*reply));
}

}  // namespace portwick::account
