#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "net/proxy_url.hpp"

namespace portwick::net {

// Connects to `addr` (host:port) directly, as dialTCP does, or with `proxy` through it: a
// connection to the proxy (tuned as dialTCP tunes), then CONNECT (http://; https:// inside
// TLS, see connectOverTLS) or a SOCKS5 CONNECT (socks5:// resolves the host here and asks
// for its first IPv4 address, or its first address when it has none; socks5h:// hands the
// name to the proxy), with the proxy's user and password when its URL has them. The socket
// returned carries the server's bytes from the first: nothing of the handshake is left in
// it, and nothing of the server's is taken out. With a `limit`, everything (lookups,
// connect, handshakes) must finish within it.
// Errors with a proxy: "proxy P: <cause>", P as Proxy::display names it, the cause one of
// "dial tcp ADDR: i/o timeout", dialTCP's errors for the proxy's address, "lookup HOST:
// ...", "CONNECT ADDR: 407 Proxy Authentication Required", "CONNECT ADDR: the proxy closed
// the connection", "TLS handshake: certificate verify failed: hostname mismatch",
// "SOCKS5: authentication failed", "SOCKS5 CONNECT ADDR: connection refused".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialThrough(
    const std::optional<Proxy>& proxy, std::string_view addr, std::chrono::seconds keepAlive,
    std::optional<std::chrono::milliseconds> limit);

}  // namespace portwick::net
