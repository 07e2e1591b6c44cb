#include "client/session.hpp"

namespace portwick::client {

boost::asio::awaitable<void> Client::handleHTTPRequest(std::shared_ptr<ControlConnection> conn,
                                                       protocol::Message m) {
  // Forwarding to the local web server arrives with the HTTP work; until then every
  // request gets its one reply, an error.
  protocol::Message reply;
  reply.Type = "http_response";
  reply.RequestID = m.RequestID;
  reply.Error = "http forwarding is not supported by this build yet";
  co_await sendControl(std::move(conn), std::move(reply));
}

}  // namespace portwick::client
