/*
 * Translates between a visitor's HTTP exchange and the protocol messages of the tunnel client.
 * requestMessage() turns a request into one message, and responseFromMessage() turns the client's
 * reply back into a response or an error, which unrelayableResponse() can then put in a 502. Both
 * directions filter header fields through the same hop-by-hop list, while the fields named by a
 * Connection header are dropped on the request side. The functions keep no state between calls.
 */
#include "http_relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "control_link.hpp"
#include "http/fields.hpp"
#include "protocol/message_types.hpp"

namespace portwick::devserver {

namespace http = boost::beast::http;

namespace {

using portwick::http::equalsIgnoreCase;

// Fields that describe one connection, not the message; a relay never passes them on.
bool hopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {"Connection",
                                                             "Keep-Alive",
                                                             "Proxy-Connection",
                                                             "Proxy-Authenticate",
                                                             "Proxy-Authorization",
                                                             "TE",
                                                             "Trailer",
                                                             "Transfer-Encoding",
                                                             "Upgrade"};
  return std::any_of(kNames.begin(), kNames.end(),
                     [&](std::string_view n) { return equalsIgnoreCase(n, name); });
}

// Field names listed in a Connection header are hop-by-hop too.
bool namedByConnection(const HttpRequest& req, std::string_view name) {
  // A request may have several Connection lines, each a comma-separated list. For "close, X-Trace"
  // and the name "x-trace", "close" does not match, the view moves past the comma, and " X-Trace"
  // matches once trimmed.
  auto [first, last] = req.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      if (equalsIgnoreCase(portwick::http::trimSpace(v.substr(0, comma)), name)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

HttpResponse badGateway(std::string text) { return textResponse(502, std::move(text) + "\n"); }

// The name is counted once per value, since each value goes out as a line of its own: "A" with
// "bc" and "d" counts (1+2) + (1+1) = 5.
std::size_t fieldBytes(const protocol::HeaderMap& headers) {
  std::size_t n = 0;
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) n += name.size() + v.size();
  }
  return n;
}

}  // namespace

protocol::Message requestMessage(HttpRequest req, const boost::asio::ip::tcp::endpoint& peer,
                                 std::string requestID) {
  protocol::Message m;
  m.Type = protocol::msg::kHTTPRequest;
  m.RequestID = std::move(requestID);
  m.Method = std::string(req.method_string());
  m.URL = std::string(req.target());
  m.Host = std::string(req[http::field::host]);
  m.RemoteAddr = endpointText(peer);
  // Found once, so that a request without a Connection field skips the list scan for each of its
  // fields.
  const bool hasConnection = req.count(http::field::connection) > 0;
  // The chain of addresses is the server's to extend: the visitor's lines, whatever their
  // spelling, in the order received, then the address the server sees.
  std::string forwardedFor;
  for (const auto& f : req) {
    const std::string_view name = f.name_string();
    if (equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length") ||
        hopByHop(name) || (hasConnection && namedByConnection(req, name))) {
      continue;
    }
    if (equalsIgnoreCase(name, "X-Forwarded-For")) {
      if (!f.value().empty()) {
        forwardedFor.append(f.value());
        forwardedFor.append(", ");
      }
      continue;
    }
    // The other forwarding fields go under the server's one name, whatever the spelling.
    std::string_view key = name;
    for (std::string_view own : {"X-Forwarded-Proto", "X-Forwarded-Host"}) {
      if (equalsIgnoreCase(name, own)) key = own;
    }
    m.Headers[std::string(key)].emplace_back(f.value());
  }
  // With lines "a" and "b" from a visitor at c, the loop has built "a, b, " and this completes "a,
  // b, c". With no earlier lines the value is just c.
  forwardedFor.append(peer.address().to_string());
  m.Headers["X-Forwarded-For"] = {std::move(forwardedFor)};
  // Replaces whatever the visitor sent, whereas a visitor's own X-Forwarded-Host is kept and
  // filled in from Host only when absent.
  m.Headers["X-Forwarded-Proto"] = {"http"};
  if (!m.Host.empty() && !m.Headers.contains("X-Forwarded-Host")) {
    m.Headers["X-Forwarded-Host"] = {m.Host};
  }
  m.Body = std::move(req.body());
  return m;
}

Result<HttpResponse> responseFromMessage(protocol::Message reply, bool headRequest) {
  // Tested before the status, so a reported failure needs no valid status code. It yields a 502
  // response, not a failed Result.
  if (!reply.Error.empty()) return badGateway(reply.Error);
  const auto code = reply.StatusCode;
  // A 1xx status is interim in HTTP: the visitor would go on waiting for a final reply.
  if (code < 200 || code > 999) {
    return fail(fmt::format("the tunnel client sent status {}, which cannot be relayed", code));
  }
  // Measured before filtering, so fields that would be dropped below count too.
  if (fieldBytes(reply.Headers) > kMaxReplyFieldBytes) {
    return fail(fmt::format("the tunnel client's reply has header fields over {} bytes",
                            kMaxReplyFieldBytes));
  }
  HttpResponse res;
  res.status = static_cast<unsigned>(code);
  const bool bodyless = code == 204 || code == 304;
  for (const auto& [name, values] : reply.Headers) {
    if (!portwick::http::isToken(name) || hopByHop(name)) continue;
    // The client's length survives only for a HEAD request whose status may have a body. For a GET
    // it is dropped here and computed from the actual body below, so the two cannot disagree.
    if (equalsIgnoreCase(name, "Content-Length") && !(headRequest && !bodyless)) continue;
    for (const auto& v : values) {
      if (portwick::http::isValidFieldValue(v)) res.add(name, portwick::http::trimSpace(v));
    }
  }
  // An empty body still gets "Content-Length: 0", which replyHead() would not add; a visitor on a
  // kept-alive connection needs it to know that the reply has ended.
  if (!headRequest && !bodyless) {
    res.body = std::move(reply.Body);
    res.add("Content-Length", std::to_string(res.body.size()));
  }
  return res;
}

HttpResponse unrelayableResponse(const Error& why) { return badGateway(why.text()); }

HttpResponse timeoutResponse(std::chrono::milliseconds limit) {
  return textResponse(
      504, fmt::format("the tunnel client did not answer within {} ms\n", limit.count()));
}

}  // namespace portwick::devserver
