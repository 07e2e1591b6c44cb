#include "client/udp_forward.hpp"

namespace portwick::client {

UdpForwarder::UdpForwarder(boost::asio::any_io_executor ex, std::string localAddr, SendFunc send,
                           std::chrono::seconds idle)
    : ex_(std::move(ex)), localAddr_(std::move(localAddr)), send_(std::move(send)), idle_(idle) {}

boost::asio::awaitable<void> UdpForwarder::handleData(protocol::Message m) {
  // Datagram forwarding arrives with the UDP work; until then datagrams are dropped.
  (void)m;
  co_return;
}

boost::asio::awaitable<void> UdpForwarder::Close() { co_return; }

}  // namespace portwick::client
