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

namespace {

// The status line of a reply head and its three-digit status (empty when malformed):
// "HTTP/1.1 200 Connection established" is a version, a status, a reason.
struct StatusLine {
  std::string_view line;
  std::string_view status;
};

StatusLine statusLine(std::string_view head) {
  StatusLine out{head.substr(0, head.find('\n')), {}};
  if (out.line.ends_with('\r')) out.line.remove_suffix(1);
  const auto space = out.line.find(' ');
  const bool wellFormed = out.line.starts_with("HTTP/") && space != std::string_view::npos &&
                          out.line.size() >= space + 4 &&
                          (out.line.size() == space + 4 || out.line[space + 4] == ' ');
  if (wellFormed) out.status = out.line.substr(space + 1, 3);
  for (const char c : out.status) {
    if (c < '0' || c > '9') out.status = {};
  }
  return out;
}

}  // namespace

bool isInterim(std::string_view head) {
  const std::string_view status = statusLine(head).status;
  return !status.empty() && status[0] == '1' && status != "101";
}

std::optional<Error> refusal(std::string_view head) {
  const auto [line, status] = statusLine(head);
  if (status.empty()) return Error("malformed reply from the proxy");
  if (status[0] == '2') return std::nullopt;
  return Error(std::string(line.substr(line.find(' ') + 1)));
}

}  // namespace portwick::net::connect
