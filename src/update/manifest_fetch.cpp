#include "update/manifest_fetch.hpp"

#include <fmt/format.h>

namespace portwick::update {

boost::asio::awaitable<Result<releaseManifest>> fetchManifest(http::Client& client, std::string url,
                                                              std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = std::move(url);
  req.headers = {{"User-Agent", "portwick-updater"}};
  req.timeout = timeout;
  req.maxRedirects = kMaxRedirects;
  // The manifest names what will be installed: it comes over verified HTTPS or not at all.
  req.allowedSchemes = "https";
  req.maxBodyBytes = kMaxManifestBytes;
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return fail(std::move(resp).error());
  if (resp->status != 200) {
    co_return fail(fmt::format("manifest request failed with status {}", resp->statusText()));
  }
  co_return decodeManifest(resp->body);
}

}  // namespace portwick::update
