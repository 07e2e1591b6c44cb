/*
 * Generates the client side of the TCP and UDP measurements and turns each into one number. The
 * two public functions start a coroutine on the caller's io_context, block until it ends and get
 * its result through a reference to a local variable. That works because the context is run to the
 * end before the function returns. Socket errors travel as exceptions out of the coroutine and on
 * to the caller, except in the UDP receive, where an error only ends the current window.
 */
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "load.hpp"

namespace portwick::bench {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `task` to its end; its failure becomes an exception for main to report.
void runToEnd(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  // A context that has run out of work stays stopped, and run() would then return at once.
  // Restarting it lets one io_context serve several measurements in turn.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> stream(std::uint16_t port, char direction, std::uint64_t bytes,
                             double& rate) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(kLoopback, port), use_awaitable);
  s.set_option(tcp::no_delay(true));
  std::array<unsigned char, 9> head{};
  head[0] = static_cast<unsigned char>(direction);
  // The length goes out with its highest byte first, in head[1] to head[8]. For 1 MiB (0x100000),
  // i = 2 puts 0x10 in head[6] and the other length bytes are 0.
  for (int i = 0; i < 8; ++i) head[8 - i] = static_cast<unsigned char>(bytes >> (8 * i));
  std::vector<char> buf(kChunk, 'x');
  // The clock starts once connected, so the rate leaves out the connection setup but includes
  // sending the header.
  const auto start = Clock::now();
  co_await asio::async_write(s, asio::buffer(head), use_awaitable);
  if (direction == 'U') {
    for (std::uint64_t left = bytes; left > 0;) {
      const auto step = std::min<std::uint64_t>(left, buf.size());
      left -= co_await asio::async_write(s, asio::buffer(buf.data(), step), use_awaitable);
    }
    // A finished write only means that the local system took the bytes. The service answers with
    // one byte after reading them all, and waiting for it keeps data still in socket buffers from
    // counting as delivered.
    co_await asio::async_read(s, asio::buffer(buf.data(), 1), use_awaitable);
  } else {
    for (std::uint64_t left = bytes; left > 0;) {
      left -= co_await s.async_read_some(
          asio::buffer(buf.data(), std::min<std::uint64_t>(left, buf.size())), use_awaitable);
    }
  }
  rate = static_cast<double>(bytes) / (1 << 20) / seconds(Clock::now() - start);
}

asio::awaitable<void> udpClient(std::uint16_t port, std::size_t size, int window,
                                Clock::time_point end, std::uint64_t& echoed) {
  udp::socket s(co_await asio::this_coro::executor, udp::endpoint(kLoopback, 0));
  // A whole window of echoes can arrive while this side is still sending, and a larger buffer
  // makes drops here less likely.
  s.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  s.connect(udp::endpoint(kLoopback, port));
  const std::string datagram(size, 'u');
  std::vector<char> buf(65536);
  asio::steady_timer timer(s.get_executor());
  // The time is checked only between windows, so the last one may run past `end`. udpRate
  // therefore divides by the time measured, not by the duration asked for.
  while (Clock::now() < end) {
    // A window of datagrams, then their echoes; what is lost is given up after a while.
    for (int i = 0; i < window; ++i) co_await s.async_send(asio::buffer(datagram), use_awaitable);
    for (int i = 0; i < window; ++i) {
      using namespace std::chrono_literals;
      // Each receive gets its own 200 ms. On expiry the cancel makes the pending receive fail,
      // which gives up the rest of the window: if one of 64 echoes is lost, 63 are counted and the
      // wait for the last costs 200 ms.
      timer.expires_after(200ms);
      bool late = false;
      timer.async_wait([&](boost::system::error_code ec) {
        if (!ec) {
          late = true;
          s.cancel();
        }
      });
      auto [ec, n] = co_await s.async_receive(asio::buffer(buf), as_tuple(use_awaitable));
      timer.cancel();
      if (late || ec) break;
      ++echoed;
    }
  }
}

}  // namespace

double tcpThroughput(asio::io_context& io, std::uint16_t port, char direction,
                     std::uint64_t bytes) {
  double rate = 0;
  runToEnd(io, stream(port, direction, bytes, rate));
  return rate;
}

double udpRate(asio::io_context& io, std::uint16_t port, std::size_t size, int window,
               std::chrono::milliseconds duration) {
  std::uint64_t echoed = 0;
  const auto start = Clock::now();
  runToEnd(io, udpClient(port, size, window, start + duration, echoed));
  return static_cast<double>(echoed) / seconds(Clock::now() - start);
}

}  // namespace portwick::bench
