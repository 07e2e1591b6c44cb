#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <set>
#include <string>

#include "tunnel.hpp"

namespace portwick::devserver {

// A TCP tunnel: each visitor is announced with tcp_open; the client's data connection
// (tcp_attach on the control port, paired by the control server) is answered and spliced
// with the visitor. A tcp_reject, or no data connection within the attach time limit,
// closes the visitor.
class TCPTunnel : public Tunnel {
 public:
  TCPTunnel(Hub& hub, TunnelInfo info, std::shared_ptr<ControlLink> link,
            boost::asio::ip::tcp::acceptor acceptor);

  void start() override;
  boost::asio::awaitable<void> handleClient(protocol::Message m) override;
  void close() override;

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> visit(boost::asio::ip::tcp::socket visitor);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::set<std::string> waiting_;  // connections announced and not yet settled
  bool closed_ = false;
  bool saturated_ = false;
};

}  // namespace portwick::devserver
