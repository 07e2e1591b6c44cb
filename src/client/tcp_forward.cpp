#include <fmt/format.h>

#include "client/session.hpp"

namespace portwick::client {

boost::asio::awaitable<void> Client::handleTCPOpen(std::shared_ptr<ControlConnection> conn,
                                                   protocol::Message m) {
  // Splicing to the local service arrives with the TCP work; until then every connection
  // is rejected towards the server.
  protocol::Message reject;
  reject.Type = "tcp_reject";
  reject.ConnID = m.ConnID;
  reject.Error = "tcp forwarding is not supported by this build yet";
  print(fmt::format("tcp connection rejected: {}\n", reject.Error));
  co_await sendControl(std::move(conn), std::move(reject));
}

}  // namespace portwick::client
