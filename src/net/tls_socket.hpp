#pragma once

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "common/result.hpp"

// A TLS client session right on a TCP socket, for the connections to a local service.
namespace portwick::net {

struct TLSSocketState;

// OpenSSL reads and writes the socket itself, through the socket's own non-blocking calls,
// so no byte of the peer's waits anywhere but in OpenSSL's record and on the socket: a
// connection left idle is checked as it was left with SSL_has_pending and one peek. A read
// or a write that can go on at once costs its system calls alone, no event loop turn.
// Models Asio's AsyncReadStream and AsyncWriteStream; one read or write at a time. Use it
// from one thread: the socket's executor's.
class TLSSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // A session over `socket` (made non-blocking) with `context`. Fails when OpenSSL cannot
  // make one ("TLS: ...").
  static Result<TLSSocket> make(boost::asio::ip::tcp::socket socket,
                                std::shared_ptr<boost::asio::ssl::context> context);
  TLSSocket(TLSSocket&&) noexcept;
  TLSSocket& operator=(TLSSocket&&) noexcept;
  ~TLSSocket();

  // The handshake, with `host` named to the peer and its certificate checked for it (unless
  // the context checks none). Errors: "TLS handshake: <cause>" ("certificate verify failed:
  // unable to get local issuer certificate", "the service closed the connection", ...).
  boost::asio::awaitable<Result<void>> handshake(const std::string& host);

  executor_type get_executor() { return socket_->get_executor(); }
  boost::asio::ip::tcp::socket& lowest_layer() { return *socket_; }

  // Writes what goes at once, never waiting: `ec` is would_block when nothing could.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    Want want = Want::Nothing;
    const std::size_t n = write(firstOf<boost::asio::const_buffer>(buffers), ec, want);
    if (want != Want::Nothing) ec = boost::asio::error::would_block;
    return n;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Step<boost::asio::mutable_buffer>{this, firstOf<boost::asio::mutable_buffer>(buffers)},
        token, *socket_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Step<boost::asio::const_buffer>{this, firstOf<boost::asio::const_buffer>(buffers)}, token,
        *socket_);
  }

  // Whether no byte of the peer's waits: none in OpenSSL's hands, none on the socket, and
  // the peer has not closed it.
  bool idleAsLeft();

 private:
  using State = TLSSocketState;
  enum class Want { Nothing, Read, Write };

  explicit TLSSocket(std::unique_ptr<State> state);

  // One step of SSL_read or SSL_write: the bytes moved, or what it waits for.
  std::size_t read(boost::asio::mutable_buffer to, boost::system::error_code& ec, Want& want);
  std::size_t write(boost::asio::const_buffer from, boost::system::error_code& ec, Want& want);

  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // A read (to a mutable buffer) or a write step: tried at once, then after each wait the
  // socket asks for. A step done at once completes through the executor, as the socket's
  // own operations do.
  template <class Buffer>
  struct Step {
    TLSSocket* tls;
    Buffer buffer;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waited = {}) {
      const bool first = !started;
      started = true;
      if (waited) return self.complete(waited, 0);
      boost::system::error_code ec;
      Want want = Want::Nothing;
      std::size_t n = 0;
      if (buffer.size() > 0) {
        if constexpr (std::is_same_v<Buffer, boost::asio::mutable_buffer>) {
          n = tls->read(buffer, ec, want);
        } else {
          n = tls->write(buffer, ec, want);
        }
      }
      if (want != Want::Nothing) {
        tls->lowest_layer().async_wait(want == Want::Read
                                           ? boost::asio::ip::tcp::socket::wait_read
                                           : boost::asio::ip::tcp::socket::wait_write,
                                       std::move(self));
        return;
      }
      if (first) {
        auto ex = tls->get_executor();
        boost::asio::post(ex, boost::asio::append(std::move(self), ec, n));
        return;
      }
      self.complete(ec, n);
    }
    // The completion of a step done at once, from the executor.
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
      self.complete(ec, n);
    }
  };

  std::unique_ptr<State> state_;
  boost::asio::ip::tcp::socket* socket_;  // the state's, which never moves
};

}  // namespace portwick::net
