#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "protocol/message.hpp"

namespace portwick::client {

// Sends a message on the control connection that created the forwarder.
using SendFunc = std::function<boost::asio::awaitable<void>(protocol::Message)>;

// Carries a UDP tunnel's datagrams between the control connection and local UDP sockets,
// one socket per remote peer.
class UdpForwarder {
 public:
  UdpForwarder(boost::asio::any_io_executor ex, std::string localAddr, SendFunc send,
               std::chrono::seconds idle);

  // Hands one udp_data datagram to its peer's local socket (or drops it).
  boost::asio::awaitable<void> handleData(protocol::Message m);
  // Closes every local socket and waits for their reader tasks.
  boost::asio::awaitable<void> Close();

 private:
  boost::asio::any_io_executor ex_;
  std::string localAddr_;
  SendFunc send_;
  std::chrono::seconds idle_;
};

}  // namespace portwick::client
