/*
 * Provides the far end of the benchmark traffic: a framed TCP stream service and a UDP echo, both
 * on loopback. Each service is bound before its port is printed, so a reader of the output can
 * connect right away. The accept loop, the TCP sessions and the echo are coroutines on one
 * io_context, which serve() then runs, blocking its caller while they have work. Sessions take
 * socket errors as values and end quietly, so one broken connection does not stop the others.
 */
#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <memory>
#include <vector>

#include "load.hpp"
#include "support/udp_echo.hpp"

namespace portwick::bench {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

asio::awaitable<void> streamSession(tcp::socket s) {
  std::array<unsigned char, 9> head{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), as_tuple(use_awaitable));
  if (ec) co_return;
  std::uint64_t length = 0;
  // Rebuilds the length from its highest byte down: 0x10 in head[6] followed by two zero bytes
  // gives 0x100000, 1 MiB.
  for (int i = 1; i < 9; ++i) length = length << 8 | head[i];
  std::vector<char> buf(kChunk);
  if (head[0] == 'U') {
    // A length of 0 skips the loop and is answered at once.
    for (std::uint64_t left = length; left > 0;) {
      auto [rec, got] = co_await s.async_read_some(
          asio::buffer(buf.data(), std::min<std::uint64_t>(left, buf.size())),
          as_tuple(use_awaitable));
      if (rec) co_return;
      left -= got;
    }
    // Sent only after the last byte was read, as the client stops its clock on it. The size of 1
    // leaves out the literal's closing null.
    co_await asio::async_write(s, asio::buffer("k", 1), as_tuple(use_awaitable));
  } else {
    // Any first byte other than 'U' ends up here. The content is the buffer's initial zeros.
    for (std::uint64_t left = length; left > 0;) {
      const auto step = std::min<std::uint64_t>(left, buf.size());
      auto [wec, wrote] =
          co_await asio::async_write(s, asio::buffer(buf.data(), step), as_tuple(use_awaitable));
      if (wec) co_return;
      left -= wrote;
    }
  }
  // Let the client close first, so the tunnel's pair ends from the visitor's side.
  co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
}

template <class Session>
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, Session session) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    // The session runs on its own while the loop goes back to accepting. It must take the socket
    // by value, since it outlives this iteration's `s`.
    asio::co_spawn(acceptor.get_executor(), session(std::move(s)), asio::detached);
  }
}

// The socket lives in this coroutine's frame, which keeps it open for as long as the echo loop is
// awaited.
asio::awaitable<void> udpEcho(udp::socket s) { co_await test::echoDatagrams(s); }

tcp::acceptor listen(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(kLoopback, 0));
  a.listen(asio::socket_base::max_listen_connections);
  return a;
}

}  // namespace

void serve(asio::io_context& io, bool tcp, bool udp) {
  if (tcp) {
    auto a = listen(io);
    fmt::print("tcp {}\n", a.local_endpoint().port());
    asio::co_spawn(io, acceptLoop(std::move(a), streamSession), asio::detached);
  }
  if (udp) {
    // The parameter `udp` hides the alias of that name, but a name before :: is looked up only
    // among types and namespaces, so this still compiles.
    udp::socket s(io, udp::endpoint(kLoopback, 0));
    s.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    fmt::print("udp {}\n", s.local_endpoint().port());
    asio::co_spawn(io, udpEcho(std::move(s)), asio::detached);
  }
  // Standard output to a pipe is buffered in full, and run() blocks while the services live.
  // Without the flush, a script waiting for the ports would not see them.
  std::fflush(stdout);
  io.run();
}

}  // namespace portwick::bench
