#include "account/token_login.hpp"

#include <fmt/format.h>

#include "account/reply_json.hpp"
#include "account/settings.hpp"
#include "account/web_url.hpp"

namespace portwick::account {

namespace asio = boost::asio;

http::Request webAPIRequest(std::string method, std::string url, std::chrono::milliseconds limit,
                            std::size_t maxBody) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = limit;
  req.maxRedirects = kMaxRedirects;
  req.acceptGzip = true;
  req.maxBodyBytes = maxBody;
  // With keepBodyOnError this hands the caller a reply even when its body is incomplete, so
  // loginWithToken can judge the status first and name the cause afterwards.
  req.truncateBody = true;
  req.keepBodyOnError = true;
  return req;
}

Result<LoginResult> decodeLoginResult(std::string_view body) {
  LoginResult r;
  const ReplyField fields[] = {
      {"id", &r.UserID},
      {"username", &r.Username},
      {"role", &r.Role},
  };
  if (auto ok = decodeFirstValue(body, fields, "identity reply"); !ok) return fail(ok.error());
  return r;
}

asio::awaitable<Result<LoginResult>> Login(http::Client& web, std::string apiURL,
                                           std::string serverAddr, std::string token,
                                           std::chrono::milliseconds limit) {
  apiURL.resize(trimTrailingSlashes(apiURL).size());
  co_return co_await loginWithToken(web, std::move(apiURL), std::move(serverAddr), std::move(token),
                                    limit);
}

asio::awaitable<Result<LoginResult>> loginWithToken(http::Client& web, std::string apiURL,
                                                    std::string serverAddr, std::string token,
                                                    std::chrono::milliseconds limit) {
  auto identity = co_await fetchIdentity(web, apiURL, token, limit);
  if (!identity) co_return identity;
  StoredConfig settings{std::move(apiURL), std::move(serverAddr), std::move(token)};
  if (auto saved = SaveStoredConfig(settings); !saved) co_return fail(std::move(saved).error());
  co_return identity;
}

asio::awaitable<Result<LoginResult>> fetchIdentity(http::Client& web, const std::string& apiURL,
                                                   const std::string& token,
                                                   std::chrono::milliseconds limit) {
  http::Request req = webAPIRequest("GET", apiURL + "/api/me", limit, kMaxReplyBytes);
  req.headers.push_back({"Authorization", "Bearer " + token});
  auto reply = co_await web.send(std::move(req));
  if (!reply) co_return fail(std::move(reply).error());
  if (reply->status != 200) {
    co_return fail(fmt::format("login failed with status {}", reply->statusText()));
  }
  auto identity = decodeLoginResult(reply->body);
  if (!identity) {
    // A reply cut short explains an undecodable body better than the decoder does.
    if (reply->bodyError) co_return fail(*reply->bodyError);
    if (reply->truncated && identity.error().kind() == Error::Kind::CutShort) {
      co_return fail(fmt::format("identity reply exceeds {}", http::byteCountText(kMaxReplyBytes)));
    }
    co_return fail(identity.error());
  }
  co_return identity;
}

}  // namespace portwick::account
