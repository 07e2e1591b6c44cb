#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "protocol/message.hpp"
#include "tunnel/send.hpp"
#include "tunnel/status_output.hpp"

namespace portwick::tunnel {

// Carries a UDP tunnel's datagrams between one control connection and local UDP sockets,
// one socket per remote peer.
class UDPForwarder {
 public:
  UDPForwarder(boost::asio::any_io_executor ex, std::string localAddr, SendFunc send,
               std::chrono::milliseconds idle, StatusOutput& out);

  // Hands one udp_data datagram to its peer's local socket (or drops it).
  boost::asio::awaitable<void> handleData(protocol::Message m);
  // Closes every local socket; returns once their reader tasks have ended.
  boost::asio::awaitable<void> Close();

 private:
  boost::asio::any_io_executor ex_;
  std::string localAddr_;
  SendFunc send_;
  std::chrono::milliseconds idle_;
  StatusOutput& out_;
};

}  // namespace portwick::tunnel
