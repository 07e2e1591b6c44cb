/*
 * Opens one TCP connection for each call, with failures handed back as values rather than thrown.
 */
#include "support/raw_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace portwick::test {

boost::asio::awaitable<std::string> exchangeRaw(boost::asio::ip::tcp::endpoint at,
                                                std::string request) {
  namespace asio = boost::asio;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(at, tuple);
  if (cec) co_return "connect: " + cec.message();
  // A failed write is passed over: the read below still collects whatever the server sent before
  // it closed.
  co_await asio::async_write(s, asio::buffer(request), tuple);
  std::string got;
  // The buffer grows without a limit, so this read ends with an error, normally end of file; got
  // keeps the bytes that came before it.
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(got), tuple);
  (void)ec;
  (void)n;
  co_return got;
}

}  // namespace portwick::test
