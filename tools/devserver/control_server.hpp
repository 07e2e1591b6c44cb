#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "control_link.hpp"
#include "protocol/message.hpp"
#include "tunnel.hpp"

namespace portwick::devserver {

class Hub;

// The control port. A connection's first message decides what it is: `register` opens a
// tunnel that lives as long as the connection, `tcp_attach` turns the connection into the
// data connection of one announced TCP visitor. Anything else, a bad token, an unknown
// protocol, a first message that is malformed, too large or too late ends the connection
// with a log line (and an `error` message where the client can read one).
class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  ControlServer(Hub& hub, boost::asio::ip::tcp::acceptor acceptor);

  boost::asio::ip::tcp::endpoint local() const { return local_; }
  void start();
  // Stops accepting; open connections end with Hub::stop.
  void close();

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> runTunnel(std::shared_ptr<ControlLink> link, protocol::Message reg);
  boost::asio::awaitable<void> attach(std::shared_ptr<ControlLink> link, protocol::Message m);

  Hub& hub_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  bool closed_ = false;
};

// The `registered` answer for a tunnel; for a Minecraft tunnel it carries the SRV outcome:
// published under the tunnel's name in `srvDomain`, or, without one, the reason why not.
protocol::Message registeredMessage(const TunnelInfo& info, const std::string& srvDomain);

}  // namespace portwick::devserver
