#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "common/result.hpp"
#include "net/proxy_url.hpp"

// CONNECT through an https:// proxy: TLS to the proxy, the CONNECT inside it, and a relay
// that lets the rest of the program keep a plain socket.
namespace portwick::net {

// Over `toProxy`, a connection to `proxy` (an https:// one): a TLS session (OpenSSL's, on
// every system) verified against the system's authorities (on Windows those of its
// certificate store), or the file and folder that SSL_CERT_FILE and SSL_CERT_DIR name,
// each in place of the system's own; the proxy's host is checked against its
// certificate and sent as the server name when it is a name. Inside it, CONNECT `target`
// (host:port, an IPv6 host in brackets) with the proxy's user and password as Basic
// credentials when its URL has a user. Returns one end of a loopback TCP pair, tuned as
// dialTCP tunes with `keepAlive`; a task of its own relays the other end to and from the
// TLS session: it carries the server's bytes from the first (those that came with the
// reply too), an end of stream one way becomes a shutdown of sending the other way (the
// TLS close_notify, a TCP shutdown), a failure on either side closes both, and the task
// ends once both directions have ended. Errors: "TLS handshake: <cause>" (cause
// "certificate verify failed: hostname mismatch", "the proxy closed the connection", ...),
// "CONNECT <target>: <cause>" as for an http:// proxy, "SSL_CERT_FILE <path>: no
// certificates could be read", "loopback pair: <cause>".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connectOverTLS(
    boost::asio::ip::tcp::socket toProxy, const Proxy& proxy, const std::string& target,
    std::chrono::seconds keepAlive);

}  // namespace portwick::net
