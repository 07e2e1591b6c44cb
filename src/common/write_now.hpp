#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <tuple>
#include <vector>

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
  std::size_t written = total == 0 ? 0 : socket.write_some(buffers, ec);
  if (ec && !wouldWait(ec) && ec != asio::error::interrupted) co_return std::tuple{ec, written};
  if (written == total) co_return std::tuple{boost::system::error_code{}, written};
  // The rest, past what went out: rare (a full socket buffer), so a list is built for it.
  std::vector<asio::const_buffer> rest;
  std::size_t skip = written;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::const_buffer b(*it);
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    b += skip;
    skip = 0;
    rest.push_back(b);
  }
  auto [wec, n] = co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
  co_return std::tuple{wec, written + n};
}

}  // namespace portwick
