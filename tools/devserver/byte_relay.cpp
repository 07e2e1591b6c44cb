#include "byte_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string_view>

#include "net/pump.hpp"

namespace portwick::devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void closeBoth(tcp::socket& a, tcp::socket& b) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// Moves what `from` sends to `to` (without copying where the system can) until it ends:
// its end of stream goes on as a half-close, a failure closes both.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Counter& counter) {
  net::ByteTally tally{.total = &counter};
  const net::PumpEnd end = co_await net::asyncPump(from, to, asio::use_awaitable, true, &tally);
  if (end == net::PumpEnd::EndOfStream) {
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    closeBoth(from, to);
  }
}

// Copies the client's first bytes until the attach message's line end is settled; false
// when the stream ended or failed meanwhile (and was handled as the pump would).
asio::awaitable<bool> settle(tcp::socket& from, tcp::socket& to, Counter& counter,
                             protocol::AttachLineEnd& lineEnd) {
  constexpr std::size_t kSize = 4096;
  const auto buf = std::make_unique_for_overwrite<char[]>(kSize);
  while (!lineEnd.settled()) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kSize),
                                                  asio::as_tuple(asio::use_awaitable));
    const std::string_view chunk = lineEnd.strip(std::string_view(buf.get(), n));
    if (!chunk.empty()) {
      auto [wec, wn] =
          co_await asio::async_write(to, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      counter += wn;
      if (wec) {
        closeBoth(from, to);
        co_return false;
      }
    }
    if (rec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return false;
    }
    if (rec) {
      closeBoth(from, to);
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> download(tcp::socket& client, tcp::socket& visitor, Counter& counter,
                               protocol::AttachLineEnd& lineEnd) {
  const bool settled = co_await settle(client, visitor, counter, lineEnd);
  if (settled) co_await pump(client, visitor, counter);
}

}  // namespace

asio::awaitable<void> relayBothWays(tcp::socket visitor, tcp::socket client, Counter& in,
                                    Counter& out, protocol::AttachLineEnd clientLineEnd) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(visitor, client, in) && download(client, visitor, out, clientLineEnd));
  closeBoth(visitor, client);
}

}  // namespace portwick::devserver
