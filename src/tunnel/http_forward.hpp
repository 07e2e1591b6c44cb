#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "protocol/message.hpp"
#include "tunnel/config.hpp"
#include "tunnel/send.hpp"

namespace portwick::tunnel {

// Performs relayed HTTP requests against the local web service and answers each with
// exactly one http_response.
class HTTPForwarder {
 public:
  HTTPForwarder(std::string localAddr, Timings timings);

  // Handles one http_request: the exchange with the local service, then one reply through
  // `send`.
  boost::asio::awaitable<void> handle(protocol::Message request, SendFunc send);

 private:
  std::string localAddr_;
  Timings timings_;
};

}  // namespace portwick::tunnel
