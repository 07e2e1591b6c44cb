#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "tunnel.hpp"

namespace portwick::devserver {

// A UDP tunnel: datagrams from each remote peer travel to the client as udp_data with a
// conn_id of that peer's own, and the client's udp_data go back to the peer it names. A
// peer silent for the idle time is forgotten. When the client lags behind, datagrams are
// dropped rather than queued without bound.
class UDPTunnel : public Tunnel {
 public:
  UDPTunnel(Hub& hub, TunnelInfo info, std::shared_ptr<ControlLink> link,
            boost::asio::ip::udp::socket socket);

  void start() override;
  boost::asio::awaitable<void> handleClient(protocol::Message m) override;
  void close() override;

 private:
  struct Peer {
    std::string connID;
    std::chrono::steady_clock::time_point lastSeen;
  };

  boost::asio::awaitable<void> receiveLoop();
  // Passes on one datagram from a visitor; false once the control connection is gone.
  bool received(const boost::asio::ip::udp::endpoint& from, std::string_view data);
  boost::asio::awaitable<void> sweepLoop();

  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer sweep_;
  std::map<boost::asio::ip::udp::endpoint, Peer> peers_;
  std::map<std::string, boost::asio::ip::udp::endpoint, std::less<>> byConn_;
  std::uint64_t dropped_ = 0;
  std::chrono::steady_clock::time_point lastDropLog_{};
  bool closed_ = false;
};

}  // namespace portwick::devserver
