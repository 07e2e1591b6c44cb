#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "protocol/message.hpp"
#include "protocol/message_io.hpp"

namespace portwick::protocol {

// One control connection's socket and its message writer. Tasks that answer on the
// connection share it through a shared_ptr and may outlive the session's use of it: once
// closed, their writes fail quietly and never reach a newer connection.
class ControlConnection {
 public:
  explicit ControlConnection(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Writes `m` whole in one write. Callers take turns in call order, so messages never
  // interleave. After a write fails every later one fails at once and sends nothing.
  boost::asio::awaitable<Result<void>> write(const Message& m);

  // Closes the socket; pending and later writes fail.
  void close();

 private:
  boost::asio::ip::tcp::socket socket_;
  MessageWriter<boost::asio::ip::tcp::socket> writer_;
  // Holds one token while a write is in progress; waiting writers queue on it in order.
  boost::asio::experimental::channel<void(boost::system::error_code)> turn_;
};

}  // namespace portwick::protocol
