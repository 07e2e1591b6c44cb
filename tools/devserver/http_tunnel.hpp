#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http_server.hpp"
#include "tunnel.hpp"

namespace portwick::devserver {

// An HTTP tunnel: every visitor request becomes an http_request to the client, and the
// client's http_response (matched by request_id) answers the visitor; a failure reply
// gives 502, no reply within the time limit 504.
class HTTPTunnel : public Tunnel {
 public:
  HTTPTunnel(Hub& hub, TunnelInfo info, std::shared_ptr<ControlLink> link,
             boost::asio::ip::tcp::acceptor acceptor);

  void start() override;
  boost::asio::awaitable<void> handleClient(protocol::Message m) override;
  void close() override;

 private:
  // A request sent to the client, waiting for its reply.
  struct Pending {
    explicit Pending(boost::asio::any_io_executor ex)
        : wake(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer wake;
    std::optional<protocol::Message> reply;
    bool tunnelClosed = false;
  };

  boost::asio::awaitable<HttpResponse> relay(HttpRequest req, boost::asio::ip::tcp::endpoint peer);

  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;  // until start()
  std::shared_ptr<HttpServer> server_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
  std::uint64_t nextRequest_ = 0;
  bool closed_ = false;
};

}  // namespace portwick::devserver
