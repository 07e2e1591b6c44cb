#include "net/loopback_pair.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace portwick::net {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// Connections from others that are turned away before the pair is given up.
constexpr int kStrangersTurnedAway = 8;

Failure failed(const boost::system::error_code& ec) {
  return fail("loopback pair: " + ec.message());
}

}  // namespace

asio::awaitable<Result<std::pair<tcp::socket, tcp::socket>>> loopbackPair() {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  if (acceptor.open(any.protocol(), ec); ec) co_return failed(ec);
  if (acceptor.bind(any, ec); ec) co_return failed(ec);
  if (acceptor.listen(tcp::acceptor::max_listen_connections, ec); ec) co_return failed(ec);
  const tcp::endpoint at = acceptor.local_endpoint(ec);
  if (ec) co_return failed(ec);

  // The kernel completes a loopback connect without an accept, so one waits for the other.
  // (Not "near" and "far": Windows' headers define both as macros.)
  tcp::socket dialed(ex);
  auto [connected] = co_await dialed.async_connect(at, as_tuple(use_awaitable));
  if (connected) co_return failed(connected);
  const tcp::endpoint dialedFrom = dialed.local_endpoint(ec);
  if (ec) co_return failed(ec);
  for (int i = 0; i <= kStrangersTurnedAway; ++i) {
    auto [accepted, taken] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (accepted) co_return failed(accepted);
    // Any process on this machine may connect to the port meanwhile: only our own
    // connection is the pair's other end.
    if (taken.remote_endpoint(ec) == dialedFrom && !ec) {
      co_return std::pair<tcp::socket, tcp::socket>(std::move(dialed), std::move(taken));
    }
  }
  co_return fail("loopback pair: another connection kept taking its place");
}

}  // namespace portwick::net
