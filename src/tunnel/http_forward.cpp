#include "tunnel/http_forward.hpp"

#include "protocol/message_types.hpp"

namespace portwick::tunnel {

HTTPForwarder::HTTPForwarder(std::string localAddr, Timings timings)
    : localAddr_(std::move(localAddr)), timings_(timings) {}

boost::asio::awaitable<void> HTTPForwarder::handle(protocol::Message request, SendFunc send) {
  // Interim: every request gets its one reply, an error, until forwarding is built.
  protocol::Message reply;
  reply.Type = protocol::msg::kHTTPResponse;
  reply.RequestID = request.RequestID;
  reply.Error = "http forwarding is not supported by this build yet";
  co_await send(std::move(reply));
}

}  // namespace portwick::tunnel
