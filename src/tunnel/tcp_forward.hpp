#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/error.hpp"
#include "protocol/message.hpp"
#include "tunnel/config.hpp"
#include "tunnel/send.hpp"
#include "tunnel/status_output.hpp"

namespace portwick::tunnel {

// Joins each public TCP connection that the server announces to a fresh connection to the
// local service, over a data connection of its own.
class TCPForwarder {
 public:
  // `cfg` gives LocalAddr, ServerAddr and Token; `out` takes the rejection lines.
  TCPForwarder(const Config& cfg, Timings timings, StatusOutput& out);

  // Handles one tcp_open: ends when the spliced pair has ended or the connection has been
  // rejected (with a tcp_reject through `send`).
  boost::asio::awaitable<void> handle(protocol::Message open, SendFunc send);

  // Reports one refused connection: the line "tcp connection rejected: <cause>", then a
  // tcp_reject with `connID` and the cause's text.
  boost::asio::awaitable<void> rejectTCP(const SendFunc& send, std::string connID, Error cause);

 private:
  std::string localAddr_;
  std::string serverAddr_;
  std::string token_;
  Timings timings_;
  StatusOutput& out_;
};

}  // namespace portwick::tunnel
