#include "tunnel/http_forward.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/text.hpp"
#include "http/fields.hpp"
#include "protocol/message_types.hpp"

namespace portwick::tunnel {

namespace {

// Header fields of the visitor's request under their canonical names, in the order in
// which each name first appears, with the values of names that differ only in case merged.
using Merged = std::vector<std::pair<std::string, std::vector<std::string>>>;

Merged mergeCanonical(protocol::HeaderMap&& headers) {
  Merged merged;
  for (auto& [key, values] : headers) {
    std::string name = http::canonicalKey(key);
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it == merged.end()) {
      merged.emplace_back(std::move(name), std::move(values));
    } else {
      for (auto& v : values) it->second.push_back(std::move(v));
    }
  }
  return merged;
}

// The list of values of `name`, or nullptr when the visitor sent no such field.
const std::vector<std::string>* find(const Merged& merged, std::string_view name) {
  for (const auto& [key, values] : merged) {
    if (key == name) return &values;
  }
  return nullptr;
}

std::string_view firstValue(const Merged& merged, std::string_view name) {
  const auto* values = find(merged, name);
  return values != nullptr && !values->empty() ? std::string_view(values->front())
                                               : std::string_view();
}

// Whether a target made by joining `url` to the local address still names the local
// service. Only a `url` that does not begin a path, query or fragment can change the
// authority ("@elsewhere/", "0"), so only such a one is parsed.
Result<void> staysLocal(std::string_view target, std::string_view url, std::string_view localAddr) {
  if (url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#') return {};
  auto parts = http::parseURL(target);
  if (!parts) return fail(std::move(parts).error());
  const std::string authority = parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
  if (!http::equalsIgnoreCase(authority, localAddr)) {
    return fail(fmt::format("the URL names {} rather than the local service {}", quote(authority),
                            localAddr));
  }
  return {};
}

}  // namespace

Result<http::Request> localRequest(protocol::Message request, std::string_view localAddr,
                                   std::chrono::milliseconds limit) {
  http::Request out;
  out.method = request.Method.empty() ? "GET" : std::move(request.Method);
  out.url = fmt::format("http://{}{}", localAddr, request.URL);
  if (auto local = staysLocal(out.url, request.URL, localAddr); !local) {
    return fail(fmt::format("{} {}: {}", out.method, quote(out.url), local.error().text()));
  }
  out.body = std::move(request.Body);
  out.timeout = limit;
  out.maxRedirects = 0;
  out.allowedSchemes = "http";
  out.maxBodyBytes = kMaxForwardedBody;

  const Merged fields = mergeCanonical(std::move(request.Headers));
  std::string host = std::move(request.Host);
  if (host.empty()) host = std::string(firstValue(fields, "X-Forwarded-Host"));
  if (host.empty()) host = std::string(localAddr);
  out.headers.push_back({"Host", std::move(host)});

  // The visitor's User-Agent goes out alone (its first value) and an empty one means
  // none at all; a visitor without one gets ours.
  if (const auto* agents = find(fields, "User-Agent")) {
    if (!agents->empty() && !agents->front().empty()) {
      out.headers.push_back({"User-Agent", agents->front()});
    }
  } else {
    out.headers.push_back({"User-Agent", std::string(kForwardUserAgent)});
  }
  for (const auto& [name, values] : fields) {
    if (name == "Host" || name == "User-Agent" || name == "Content-Length" ||
        name == "Transfer-Encoding" || name == "Trailer") {
      continue;
    }
    for (const auto& v : values) out.headers.push_back({name, v});
  }
  out.acceptGzip = firstValue(fields, "Accept-Encoding").empty() &&
                   firstValue(fields, "Range").empty() && out.method != "HEAD";
  return out;
}

protocol::Message forwardReply(std::string requestID, Result<http::Response> outcome) {
  protocol::Message reply;
  reply.Type = protocol::msg::kHTTPResponse;
  reply.RequestID = std::move(requestID);
  if (!outcome) {
    reply.Error = outcome.error().text();
    return reply;
  }
  reply.StatusCode = outcome->status;
  for (auto& h : outcome->headers) {
    reply.Headers[http::canonicalKey(h.name)].push_back(std::move(h.value));
  }
  reply.Body = std::move(outcome->body);
  return reply;
}

HTTPForwarder::HTTPForwarder(http::Client& client, std::string localAddr, Timings timings)
    : client_(client), localAddr_(std::move(localAddr)), timings_(timings) {}

boost::asio::awaitable<void> HTTPForwarder::handle(protocol::Message request, SendFunc send) {
  std::string requestID = request.RequestID;
  auto built = localRequest(std::move(request), localAddr_, timings_.httpExchange);
  if (!built) {
    co_await send(forwardReply(std::move(requestID), fail(std::move(built).error())));
    co_return;
  }
  auto outcome = co_await client_.send(std::move(*built));
  co_await send(forwardReply(std::move(requestID), std::move(outcome)));
}

}  // namespace portwick::tunnel
