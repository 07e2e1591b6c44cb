#include "http/local_connection.hpp"

#include <boost/asio/buffer.hpp>
#include <utility>

namespace portwick::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

LocalConnection::LocalConnection(LocalStream s)
    : socket(std::move(s)), timer(socket.get_executor()) {}

bool LocalConnection::stillOpen() { return socket.idleAsLeft(); }

bool LocalStream::idleAsLeft() {
  if (auto* tls = std::get_if<net::TLSSocket>(&stream_)) return tls->idleAsLeft();
  return std::visit(
      [](auto& s) {
        char byte = 0;
        error_code ec;
        const std::size_t n =
            lowest(s).receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
        return n == 0 && ec == asio::error::would_block;
      },
      stream_);
}

void LocalConnection::watch() {
  watching = true;
  timer.expires_at(deadline);
  timer.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watching = false;
    if (ec || !self->active) return;
    if (Clock::now() < self->deadline) {
      self->watch();  // a later exchange's deadline
      return;
    }
    self->timedOut = true;
    error_code ignored;
    self->socket.cancel(ignored);
  });
}

}  // namespace portwick::http
