#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace portwick::test {

// Sends every datagram that `s` receives straight back to its sender, until the socket is
// closed or the wait is cancelled; a failed receive or send is passed over. Header-only, so
// that the benchmarks' services can use it without the test library.
inline boost::asio::awaitable<void> echoDatagrams(boost::asio::ip::udp::socket& s) {
  namespace asio = boost::asio;
  std::vector<char> buf(65536);
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] =
        co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !s.is_open()) co_return;
    if (!ec) {
      co_await s.async_send_to(asio::buffer(buf.data(), n), from,
                               asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace portwick::test
