/*
 * Turns an address string into a connected, tuned TCP socket: split, look up, then try the
 * endpoints in the resolver's order until one connects. The public function runs that coroutine
 * directly or under withinTimeLimit, so a single limit covers the lookup and all attempts. The
 * address is passed on as a string of its own, which the coroutine keeps across its suspensions.
 */
#include "net/dial.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/time_limit.hpp"
#include "net/host_port.hpp"
#include "net/socket_options.hpp"

namespace portwick::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<Result<tcp::socket>> resolveAndConnect(std::string addr,
                                                       std::chrono::seconds keepAlive) {
  auto hp = splitHostPort(addr);
  if (!hp) {
    co_return fail(Error(fmt::format("dial tcp {}: {}", addr, hp.error().text()), hp.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const std::string host = hp->host.empty() ? "localhost" : hp->host;
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, hp->port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(fmt::format("dial tcp: lookup {}: {}", host, rec.message()));
  tcp::socket socket(ex);
  // Stands as the failure if the endpoint list is empty and the loop never runs.
  boost::system::error_code cec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    // A failed attempt leaves the socket open, and opening an open socket is an error.
    socket.close(ignored);
    // Opened here rather than inside the connect, which reports a socket it could not open
    // (no descriptors left) as a cancelled connect.
    if (socket.open(entry.endpoint().protocol(), cec); cec) continue;
    auto [connected] =
        co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    cec = connected;
    // An aborted connect means the dial was cancelled, so the remaining addresses are not tried.
    if (!cec || cec == asio::error::operation_aborted) break;
  }
  if (cec) co_return fail(fmt::format("dial tcp {}: {}", addr, cec.message()));
  tuneSocket(socket, keepAlive);
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> dialTCP(std::string_view addr, std::chrono::seconds keepAlive,
                                             std::optional<std::chrono::milliseconds> limit) {
  if (!limit) co_return co_await resolveAndConnect(std::string(addr), keepAlive);
  auto dialed = co_await withinTimeLimit(resolveAndConnect(std::string(addr), keepAlive), *limit);
  // Empty means the time ran out; a dial that failed in time still arrives here, with its own
  // error.
  if (dialed) co_return std::move(*dialed);
  co_return fail(fmt::format("dial tcp {}: i/o timeout", addr));
}

}  // namespace portwick::net
