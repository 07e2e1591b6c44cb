/*
 * Builds the CONNECT request and judges the reply without touching a socket: the caller sends the
 * request, collects bytes until headEnd() finds the end, then passes the whole head to refusal().
 */
#include "net/http_connect.hpp"

#include <fmt/format.h>

#include "common/base64.hpp"

namespace portwick::net::connect {

std::string request(std::string_view target, const Proxy& proxy) {
  std::string out = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (proxy.user) {
    out += "Proxy-Authorization: Basic ";
    appendBase64(out, *proxy.user + ":" + proxy.password);
    out += "\r\n";
  }
  return out + "\r\n";
}

// The result counts from the start of `bytes`, not from `from`: "HTTP/1.1 200 OK\r\n\r\n" gives
// 19.
std::optional<std::size_t> headEnd(std::string_view bytes, std::size_t from) {
  std::size_t lineStart = from;
  for (;;) {
    const auto lf = bytes.find('\n', lineStart);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(lineStart, lf - lineStart);
    // The status line is never the empty line that ends the head.
    if (lineStart != 0 && (line.empty() || line == "\r")) return lf + 1;
    lineStart = lf + 1;
  }
}

std::optional<Error> refusal(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // "HTTP/1.1 200 Connection established": a version, a three-digit status, a reason.
  const auto space = line.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8, the status at 9 to 11, and index 12 must be a space or
  // the line's end, so a four-digit status fails.
  const bool wellFormed = line.starts_with("HTTP/") && space != std::string_view::npos &&
                          line.size() >= space + 4 &&
                          (line.size() == space + 4 || line[space + 4] == ' ');
  std::string_view status;
  if (wellFormed) status = line.substr(space + 1, 3);
  for (const char c : status) {
    // The loop keeps its original bounds, so emptying the view here is harmless, and later digits
    // do not restore it.
    if (c < '0' || c > '9') status = {};
  }
  if (status.empty()) return Error("malformed reply from the proxy");
  if (status[0] == '2') return std::nullopt;
  return Error(std::string(line.substr(space + 1)));
}

}  // namespace portwick::net::connect
