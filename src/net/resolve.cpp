/*
 * Turns a host:port string into one UDP endpoint. The string is split first; a literal address
 * with a numeric port becomes an endpoint at once, and anything else goes through an asynchronous
 * lookup on the awaiting coroutine's executor.
 */
#include "net/resolve.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>

#include "net/host_port.hpp"

namespace portwick::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The port as a number, when it is one.
std::optional<unsigned short> numericPort(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the end check turns away
  // "53x"; 65536 parses but fails the range check.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(v);
}

}  // namespace

asio::awaitable<Result<udp::endpoint>> resolveUDP(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) co_return fail(std::move(hp).error());
  const std::string host = hp->host.empty() ? "localhost" : hp->host;
  boost::system::error_code ec;
  // "localhost" is not an address literal, so an empty host takes the lookup below even when the
  // port is numeric.
  const auto ip = asio::ip::make_address(host, ec);
  const auto port = numericPort(hp->port);
  if (!ec && port) co_return udp::endpoint(ip, *port);

  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await resolver.async_resolve(host, hp->port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(fmt::format("lookup {}: {}", host, rec.message()));
  if (results.empty()) co_return fail(fmt::format("lookup {}: no such host", host));
  co_return results.begin()->endpoint();
}

}  // namespace portwick::net
