/*
 * Accepts control connections and runs each one in its own task. The first message, read under a
 * time limit, leads either to runTunnel, which keeps the connection for the life of a tunnel, or
 * to attach, which hands its socket to a waiting visitor. Refusals after that message send an
 * error and drain the peer before closing. Tunnels, pending attaches, options, logging and tasks
 * all come from the shared Hub, and coroutines hold shared pointers to keep the server and link
 * alive.
 */
#include "control_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"
#include "common/time_limit.hpp"
#include "hub.hpp"
#include "net/socket_options.hpp"
#include "protocol/message_io.hpp"
#include "protocol/message_types.hpp"
#include "protocol/tunnel_kind.hpp"
#include "tunnel_kinds.hpp"

namespace portwick::devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kKeepAlive{15};
// The longest a refused peer may keep its connection open after the answer.
constexpr std::chrono::seconds kLinger{2};

// Answers `error` and ends the connection. The peer gets time to read the answer: closing
// at once with its unread bytes still queued here would reset the connection and could
// destroy the answer on its way.
asio::awaitable<void> refuse(ControlLink& link, std::string text) {
  protocol::Message m;
  m.Type = protocol::msg::kError;
  m.Error = std::move(text);
  m.CreatedAt = protocol::Timestamp::of(std::chrono::system_clock::now());
  // Written straight to the socket, because the link's writeLoop is spawned only for accepted
  // tunnels and a queued message would never leave.
  protocol::MessageWriter<tcp::socket> writer(link.socket());
  co_await writer.write(m);
  boost::system::error_code ignored;
  link.socket().shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(link.socket().get_executor(), kLinger);
  // Closing the socket makes the read loop below fail, which is what ends the wait for a peer that
  // neither closes nor stops sending. A cancelled timer arrives with an error and leaves the
  // socket alone.
  timer.async_wait([&link](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) link.socket().close(ignored);
  });
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await link.socket().async_read_some(asio::buffer(sink),
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  // The peer ended first, or the timer has already fired and there is nothing left to cancel.
  timer.cancel();
  link.close("refused");
}

}  // namespace

// HTTP tunnels are announced by a full public address, the others by a host that goes with
// ListenPort.
protocol::Message registeredMessage(const TunnelInfo& info, const std::string& srvDomain) {
  protocol::Message m;
  m.Type = protocol::msg::kRegistered;
  m.Proto = protocol::tunnelKindName(info.proto);
  m.TunnelID = info.id;
  m.ListenPort = info.port;
  if (info.proto == protocol::TunnelKind::HTTP) {
    m.PublicURL = info.publicAddress();
  } else {
    m.PublicTCPHost = info.publicHost;
  }
  // Both conditions count: a UDP tunnel with the same profile gets no SRV fields at all.
  if (info.proto == protocol::TunnelKind::TCP && info.appProfile == "minecraft") {
    if (srvDomain.empty()) {
      m.AutoSRVError =
          "this development server publishes no DNS records (start it with --srv-domain to "
          "pretend it does)";
    } else {
      m.AutoSRVConfigured = true;
      // With id "t1" and srvDomain "dev.test" the host becomes "t1.dev.test".
      m.AutoSRVHost = info.id + "." + std::string(trimOneDot(srvDomain));
      m.AutoSRVService = "minecraft";
      m.AutoSRVProto = "tcp";
    }
  }
  return m;
}

// The endpoint is copied now so that local() still answers after the acceptor is closed. acceptor_
// must stay declared before local_, which is read from it.
ControlServer::ControlServer(Hub& hub, tcp::acceptor acceptor)
    : hub_(hub), acceptor_(std::move(acceptor)), local_(acceptor_.local_endpoint()) {}

// The accept loop calls shared_from_this, so the server must already be owned by a shared_ptr.
void ControlServer::start() { hub_.tasks().spawn(acceptLoop()); }

void ControlServer::close() {
  // Set before the acceptor closes, so the accept that fails because of it ends the loop instead
  // of being logged.
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> ControlServer::acceptLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (closed_ || ec == asio::error::operation_aborted) break;
      hub_.log()("control: accept failed: {}", ec.message());
      continue;
    }
    net::tuneSocket(socket, kKeepAlive);
    // A task per connection means that a client slow to send its first message doesn't hold up the
    // next accept.
    hub_.tasks().spawn(serve(std::move(socket)));
  }
}

asio::awaitable<void> ControlServer::serve(tcp::socket socket) {
  auto self = shared_from_this();
  const auto& o = hub_.options();
  auto link = std::make_shared<ControlLink>(std::move(socket), o.maxMessage, o.maxBacklog);

  // Two layers of result: the outer one is empty when time ran out, the inner one holds the
  // message or the read error.
  auto first = co_await withinTimeLimit(link->reader().read(), o.handshakeTimeout);
  if (!first) {
    hub_.log()("control {}: no message within {} ms, connection closed", link->peer(),
               o.handshakeTimeout.count());
    link->close("handshake timeout");
    co_return;
  }
  auto& m = *first;
  if (!m) {
    // A peer that connects and leaves without sending anything is closed without a log line.
    if (m.error().kind() != Error::Kind::EndOfStream) {
      hub_.log()("control {}: {}, connection closed", link->peer(), m.error().text());
    }
    link->close(m.error().text());
    co_return;
  }
  const auto type = protocol::parseMessageType(m->Type);
  if (type == protocol::MessageType::Register) {
    co_await runTunnel(link, std::move(*m));
  } else if (type == protocol::MessageType::TCPAttach) {
    co_await attach(link, std::move(*m));
  } else {
    hub_.log()("control {}: first message of type {}, connection closed", link->peer(),
               quote(m->Type));
    co_await refuse(*link, "expected register or tcp_attach, got " + quote(m->Type));
  }
}

asio::awaitable<void> ControlServer::runTunnel(std::shared_ptr<ControlLink> link,
                                               protocol::Message reg) {
  const auto& o = hub_.options();
  // The token is checked before anything else in the message, so a client without it learns
  // nothing about protocols or ports.
  if (reg.Token != o.token) {
    hub_.log()("control {}: register refused: invalid token", link->peer());
    co_await refuse(*link, "invalid token");
    co_return;
  }
  const std::optional<protocol::TunnelKind> kind = protocol::parseTunnelKind(reg.Proto);
  if (!kind) {
    hub_.log()("control {}: register refused: unsupported protocol {}", link->peer(),
               quote(reg.Proto));
    co_await refuse(*link, "unsupported protocol " + quote(reg.Proto));
    co_return;
  }
  TunnelInfo info;
  // The hub may pick another id than the one requested; the difference is reported in the notes
  // below.
  info.id = hub_.chooseTunnelID(reg.RequestedTunnelID);
  info.proto = *kind;
  info.appProfile = reg.AppProfile;
  info.localAddr = reg.LocalAddr;
  info.clientAddr = link->peer();
  // Listeners on every address are announced by the loopback address that reaches them.
  info.publicHost = hub_.publicIP().is_unspecified()
                        ? (hub_.publicIP().is_v4() ? "127.0.0.1" : "::1")
                        : o.publicHost;
  info.since = std::chrono::system_clock::now();
  auto made = makeTunnel(hub_, std::move(info), reg.RequestedPort, link);
  if (!made) {
    hub_.log()("control {}: register refused: {}", link->peer(), made.error().text());
    co_await refuse(*link, "no public port: " + made.error().text());
    co_return;
  }
  auto tunnel = std::move(*made);
  // info was moved into makeTunnel, so the id and port actually given are read back from the
  // tunnel. The reference is good for as long as `tunnel` is held here.
  const auto& ti = tunnel->info();

  std::string notes;
  if (!reg.RequestedTunnelID.empty() && reg.RequestedTunnelID != ti.id) {
    notes += fmt::format(" (asked for tunnel {}, which is taken)", quote(reg.RequestedTunnelID));
  }
  // Port 0 means the client had no preference, so there is nothing to report.
  if (reg.RequestedPort != 0 && reg.RequestedPort != ti.port) {
    notes += fmt::format(" (asked for port {}, which is taken)", reg.RequestedPort);
  }
  hub_.log()("tunnel {}: registered {} {} -> {} for {}{}", ti.id,
             protocol::tunnelKindName(ti.proto), ti.publicAddress(), quote(ti.localAddr),
             link->peer(), notes);
  auto answer = registeredMessage(ti, o.srvDomain);
  if (answer.AutoSRVConfigured) {
    hub_.log()("tunnel {}: SRV record published as {}", ti.id, answer.AutoSRVHost);
  }
  // Queued before the tunnel starts, so the registered answer precedes any message the tunnel
  // sends about visitors. It waits in the queue until writeLoop is spawned just below.
  link->send(std::move(answer));
  hub_.add(tunnel);
  hub_.tasks().spawn(link->writeLoop());
  tunnel->start();

  std::string reason;
  bool clientLeft = false;  // it closed the connection between messages
  for (;;) {
    auto next = co_await link->reader().read();
    if (!next) {
      // Evaluated before link->close below, while closed() still tells whether this side ended the
      // connection.
      clientLeft = !link->closed() && next.error().kind() == Error::Kind::EndOfStream;
      // When the link was closed here, for example because the client lagged, the read fails with
      // a mere socket error, so the link's own reason is preferred.
      reason = link->closed() ? link->closeReason() : next.error().text();
      break;
    }
    // The next message is read only after this one is handled, which keeps a client's messages in
    // order.
    co_await tunnel->handleClient(std::move(*next));
  }
  tunnel->close();
  hub_.remove(*tunnel);
  // Has no effect if the link is already closed, so an earlier reason stays.
  link->close(reason);
  hub_.log()("tunnel {}: closed: {}", ti.id, clientLeft ? "client disconnected" : reason);
}

asio::awaitable<void> ControlServer::attach(std::shared_ptr<ControlLink> link,
                                            protocol::Message m) {
  // A data connection is a new connection, so it has to present the token again.
  if (m.Token != hub_.options().token) {
    hub_.log()("control {}: tcp_attach refused: invalid token", link->peer());
    co_await refuse(*link, "invalid token");
    co_return;
  }
  auto pending = hub_.findAttach(m.ConnID);
  // An announced visitor that is already settled is refused in the same way as an id that was
  // never known.
  if (!pending || pending->settled()) {
    hub_.log()("control {}: tcp_attach refused: unknown connection {}", link->peer(),
               quote(m.ConnID));
    co_await refuse(*link, "unknown connection " + quote(m.ConnID));
    co_return;
  }
  // What follows the attach message already belongs to the visitor, but for its line feed.
  pending->attach(std::move(link->socket()), link->reader().takeBuffered());
}

}  // namespace portwick::devserver
