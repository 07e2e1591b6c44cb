#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>
#include <variant>

#include "net/socket_options.hpp"
#include "net/tls_socket.hpp"

// The byte stream under one connection of the local client: plain TCP, TLS over TCP, or a
// unix-domain socket (where the system and Asio have them).
namespace portwick::http {

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
inline constexpr bool kUnixSockets = true;
using UnixSocket = boost::asio::local::stream_protocol::socket;
#else
inline constexpr bool kUnixSockets = false;
// Stands in where the system has no unix-domain sockets: never made.
using UnixSocket = boost::asio::ip::tcp::socket;
#endif

// One of the streams, each in non-blocking mode, behind one interface: Asio's
// AsyncReadStream and AsyncWriteStream, a write that goes at once where it can (writeNow),
// and the check of a connection left idle. A plain TCP stream costs one branch per
// operation over its socket.
class LocalStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit LocalStream(boost::asio::ip::tcp::socket s) : stream_(std::move(s)) { nonBlocking(); }
  explicit LocalStream(net::TLSSocket s) : stream_(std::move(s)) {}
  static LocalStream unix(UnixSocket s) {
    LocalStream out(std::in_place_type<UnixSocket>, std::move(s));
    out.nonBlocking();
    return out;
  }

  executor_type get_executor() {
    return std::visit([](auto& s) { return executor_type(s.get_executor()); }, stream_);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (auto* tcp = std::get_if<Plain>(&stream_)) return tcp->write_some(buffers, ec);
    return std::visit([&](auto& s) { return s.write_some(buffers, ec); }, stream_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (auto* tcp = std::get_if<Plain>(&stream_)) {
            tcp->async_read_some(b, std::move(handler));
            return;
          }
          std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (auto* tcp = std::get_if<Plain>(&stream_)) {
            tcp->async_write_some(b, std::move(handler));
            return;
          }
          std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  // Cancels every operation in progress (they end with operation_aborted).
  void cancel(boost::system::error_code& ec) {
    std::visit([&](auto& s) { lowest(s).cancel(ec); }, stream_);
  }

  // Whether the stream, idle since its last exchange, is still as it was left: the peer has
  // neither closed it, nor broken it, nor sent anything unasked on it. One system call.
  bool idleAsLeft();

  // Acknowledges what has arrived at once, where the stream runs over TCP (see
  // net::acknowledgeNow); nothing on a unix socket.
  void acknowledgeNow() {
    if (auto* tcp = std::get_if<Plain>(&stream_)) {
      net::acknowledgeNow(*tcp);
    } else if (auto* tls = std::get_if<net::TLSSocket>(&stream_)) {
      net::acknowledgeNow(tls->lowest_layer());
    }
  }

 private:
  using Plain = boost::asio::ip::tcp::socket;

  LocalStream(std::in_place_type_t<UnixSocket> kind, UnixSocket s) : stream_(kind, std::move(s)) {}

  static Plain& lowest(Plain& s) { return s; }
  static Plain& lowest(net::TLSSocket& s) { return s.lowest_layer(); }
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  static UnixSocket& lowest(UnixSocket& s) { return s; }
#endif

  // Asynchronous operations are unaffected; the synchronous calls (a write that goes at
  // once, the check of an idle stream) must not wait.
  void nonBlocking() {
    boost::system::error_code ignored;
    std::visit([&](auto& s) { lowest(s).non_blocking(true, ignored); }, stream_);
  }

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  std::variant<Plain, net::TLSSocket, UnixSocket> stream_;
#else
  std::variant<Plain, net::TLSSocket> stream_;
#endif
};

}  // namespace portwick::http
