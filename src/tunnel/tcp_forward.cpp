#include "tunnel/tcp_forward.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "protocol/message_types.hpp"

namespace portwick::tunnel {

TCPForwarder::TCPForwarder(const Config& cfg, Timings timings, StatusOutput& out)
    : localAddr_(cfg.LocalAddr),
      serverAddr_(cfg.ServerAddr),
      token_(cfg.Token),
      timings_(timings),
      out_(out) {}

boost::asio::awaitable<void> TCPForwarder::handle(protocol::Message open, SendFunc send) {
  // Interim: every connection is rejected towards the server until splicing is built.
  co_await rejectTCP(send, open.ConnID, Error("tcp forwarding is not supported by this build yet"));
}

boost::asio::awaitable<void> TCPForwarder::rejectTCP(const SendFunc& send, std::string connID,
                                                     Error cause) {
  out_.print(fmt::format("tcp connection rejected: {}\n", displayText(cause.text())));
  protocol::Message reject;
  reject.Type = protocol::msg::kTCPReject;
  reject.ConnID = std::move(connID);
  reject.Error = cause.text();
  co_await send(std::move(reject));
}

}  // namespace portwick::tunnel
