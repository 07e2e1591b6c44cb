/*
 * Splits addresses and opens tuned TCP connections. Dialling splits the address, resolves the
 * host, tries the endpoints found and tunes the connected socket. Each failing step returns an
 * error that says what was being dialled or looked up.
 */
#include "client/net.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace portwick::client {

namespace asio = boost::asio;
using asio::ip::tcp;

// "[::1]:80" gives "::1" and "80". Only the shape is checked: ":80" gives an empty host and
// "host:" an empty port, both without error.
Result<HostPort> splitHostPort(std::string_view addr) {
  auto missingPort = [&] { return fail(fmt::format("address {}: missing port in address", addr)); };
  auto tooMany = [&] { return fail(fmt::format("address {}: too many colons in address", addr)); };
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return fail(fmt::format("address {}: missing ']' in address", addr));
    }
    // "[::1]" has colons, but none after the bracket, so its port is missing.
    if (close + 1 == addr.size()) return missingPort();
    if (close + 1 != colon) return tooMany();
    host = addr.substr(1, close - 1);
  } else {
    host = addr.substr(0, colon);
    // An IPv6 address without brackets ends here: "::1" splits at its last colon and leaves ":" as
    // the host.
    if (host.find(':') != std::string_view::npos) return tooMany();
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

// Best effort: a refused option is ignored and the connection stays usable.
void tuneSocket(tcp::socket& s, std::chrono::seconds keepAlive) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  const int secs = static_cast<int>(keepAlive.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// `addr` is a view that is read again after the waits, so the caller must keep its text alive
// until the dial ends.
asio::awaitable<Result<tcp::socket>> dialTCP(std::string_view addr,
                                             std::chrono::seconds keepAlive) {
  auto hp = splitHostPort(addr);
  if (!hp)
    co_return fail(Error(fmt::format("dial tcp {}: {}", addr, hp.error().text()), hp.error()));
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // An address such as ":8080" means this machine.
  const std::string host = hp->host.empty() ? "localhost" : hp->host;
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, hp->port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    co_return fail(fmt::format("dial tcp: lookup {}: {}", host, rec.message()));
  }
  tcp::socket socket(ex);
  // Tries the endpoints in order; if none connects, the error reported is that of the last
  // attempt.
  auto [cec, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (cec) co_return fail(fmt::format("dial tcp {}: {}", addr, cec.message()));
  tuneSocket(socket, keepAlive);
  co_return std::move(socket);
}

}  // namespace portwick::client
