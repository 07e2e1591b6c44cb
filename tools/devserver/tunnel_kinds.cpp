/*
 * Binds the public socket, records the port it got in the tunnel's info, and hands both to the
 * class that matches the protocol. The tunnel is returned without being started, so start() is
 * left to the caller.
 */
#include "tunnel_kinds.hpp"

#include "http_tunnel.hpp"
#include "hub.hpp"
#include "listen.hpp"
#include "tcp_tunnel.hpp"
#include "udp_tunnel.hpp"

namespace portwick::devserver {

Result<std::shared_ptr<Tunnel>> makeTunnel(Hub& hub, TunnelInfo info, std::int64_t requestedPort,
                                           std::shared_ptr<ControlLink> link) {
  if (info.proto == protocol::TunnelKind::UDP) {
    auto socket = bindUDPPreferring(hub.executor(), hub.publicIP(), requestedPort);
    if (!socket) return fail(socket.error());
    // Read back from the socket, as the bound port can differ from requestedPort. This must come
    // before info is moved into the tunnel.
    info.port = socket->local_endpoint().port();
    return std::make_shared<UDPTunnel>(hub, std::move(info), std::move(link), std::move(*socket));
  }
  auto acceptor = listenTCPPreferring(hub.executor(), hub.publicIP(), requestedPort);
  if (!acceptor) return fail(acceptor.error());
  info.port = acceptor->local_endpoint().port();
  if (info.proto == protocol::TunnelKind::HTTP) {
    return std::make_shared<HTTPTunnel>(hub, std::move(info), std::move(link),
                                        std::move(*acceptor));
  }
  return std::make_shared<TCPTunnel>(hub, std::move(info), std::move(link), std::move(*acceptor));
}

}  // namespace portwick::devserver
