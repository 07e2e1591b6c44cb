#include "tunnel/udp_forward.hpp"

namespace portwick::tunnel {

UDPForwarder::UDPForwarder(boost::asio::any_io_executor ex, std::string localAddr, SendFunc send,
                           std::chrono::milliseconds idle, StatusOutput& out)
    : ex_(std::move(ex)),
      localAddr_(std::move(localAddr)),
      send_(std::move(send)),
      idle_(idle),
      out_(out) {}

boost::asio::awaitable<void> UDPForwarder::handleData(protocol::Message m) {
  // Interim: datagrams are dropped until datagram forwarding is built.
  (void)m;
  co_return;
}

boost::asio::awaitable<void> UDPForwarder::Close() { co_return; }

}  // namespace portwick::tunnel
