/*
 * Holds what all kinds of tunnel share: the stored registration data and the public address built
 * from it.
 */
#include "tunnel.hpp"

#include <fmt/format.h>

namespace portwick::devserver {

std::string TunnelInfo::publicAddress() const {
  // A colon can only mean an IPv6 literal, which needs brackets: ::1 with port 80 gives [::1]:80.
  const bool v6 = publicHost.find(':') != std::string::npos;
  const std::string hostPort =
      v6 ? fmt::format("[{}]:{}", publicHost, port) : fmt::format("{}:{}", publicHost, port);
  return proto == protocol::TunnelKind::HTTP ? "http://" + hostPort : hostPort;
}

Tunnel::Tunnel(Hub& hub, TunnelInfo info, std::shared_ptr<ControlLink> link)
    : hub_(hub), info_(std::move(info)), link_(std::move(link)) {}

}  // namespace portwick::devserver
