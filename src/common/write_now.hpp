#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <tuple>

#include "common/would_wait.hpp"

namespace portwick {

// Writes `buffers` whole to `socket`, which must be in non-blocking mode: what the socket
// takes at once goes in one call made here, and only a rest waits for the socket. A write
// that completes at once then costs one system call, with no completion queued on the event
// loop (whose next turn would poll it for nothing). Returns the failure, if any, and the
// bytes written, as asio::async_write does.
template <class Socket, class ConstBuffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeNow(
    Socket& socket, const ConstBuffers& buffers) {
  namespace asio = boost::asio;
  const std::size_t total = asio::buffer_size(buffers);
  boost::system::error_code ec;
  const std::size_t written = total == 0 ? 0 : socket.write_some(buffers, ec);
  if (failedOutright(ec)) co_return std::tuple{ec, written};
  if (written == total) co_return std::tuple{boost::system::error_code{}, written};
  boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
  rest.consume(written);
  auto [wec, n] = co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
  co_return std::tuple{wec, written + n};
}

}  // namespace portwick
