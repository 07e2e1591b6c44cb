#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace portwick::net {

// How a proxy is spoken to: HTTP CONNECT in the clear or over TLS, or SOCKS5 with the name
// resolved here (socks5) or by the proxy (socks5h).
enum class ProxyScheme { HTTP, HTTPS, SOCKS5, SOCKS5H };

// A proxy as its URL names it.
struct Proxy {
  ProxyScheme scheme = ProxyScheme::HTTP;
  std::string host;  // a name or an address (IPv6 without brackets)
  std::uint16_t port = 0;
  std::optional<std::string> user;  // percent-decoded; none when the URL has no "user@"
  std::string password;             // percent-decoded; empty without one

  // "scheme://[user@]host:port", as messages name the proxy: never the password.
  std::string display() const;

  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// Parses a proxy URL as the usual proxy variables hold it: without a scheme it is an
// http:// proxy; the scheme is http, https, socks5 or socks5h in any case; without a port
// the proxy listens at 1080 (443 for https://); user and password are percent-decoded; a
// path is ignored. The errors never repeat the text, which may hold a password:
// `unsupported proxy scheme "socks4"`, "no host in the proxy URL", "invalid port in the
// proxy URL", "invalid URL escape ... in the proxy URL's user or password".
Result<Proxy> parseProxyURL(std::string_view text);

}  // namespace portwick::net
