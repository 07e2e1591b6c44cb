#include "byte_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string_view>

namespace portwick::devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kCopyBuffer = std::size_t{64} * 1024;

void closeBoth(tcp::socket& a, tcp::socket& b) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// Copies `from` to `to`; `lineEnd`, when given, is applied to what `from` delivers.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::uint64_t& counter,
                           protocol::AttachLineEnd* lineEnd = nullptr) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kCopyBuffer),
                                                  asio::as_tuple(asio::use_awaitable));
    std::string_view chunk(buf.get(), n);
    if (lineEnd != nullptr) chunk = lineEnd->strip(chunk);
    if (!chunk.empty()) {
      auto [wec, wn] =
          co_await asio::async_write(to, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      counter += wn;
      if (wec) {
        closeBoth(from, to);
        co_return;
      }
    }
    if (rec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (rec) {
      closeBoth(from, to);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> relayBothWays(tcp::socket visitor, tcp::socket client, std::uint64_t& in,
                                    std::uint64_t& out, protocol::AttachLineEnd clientLineEnd) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(visitor, client, in) && pump(client, visitor, out, &clientLineEnd));
  closeBoth(visitor, client);
}

}  // namespace portwick::devserver
