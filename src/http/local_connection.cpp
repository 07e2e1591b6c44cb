#include "http/local_connection.hpp"

#include <boost/asio/buffer.hpp>
#include <utility>

namespace portwick::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

LocalConnection::LocalConnection(tcp::socket s)
    : socket(std::move(s)), timer(socket.get_executor()) {
  // Asynchronous operations are unaffected; the one synchronous call, the check of an
  // idle connection, must not wait.
  error_code ignored;
  socket.non_blocking(true, ignored);
}

bool LocalConnection::stillOpen() {
  char byte = 0;
  error_code ec;
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  return n == 0 && ec == asio::error::would_block;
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
