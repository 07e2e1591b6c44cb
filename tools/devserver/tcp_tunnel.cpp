/*
 * Carries raw TCP between public visitors and a client. acceptLoop starts one visit per visitor;
 * the visit announces the connection over the control link, then sleeps until the client's data
 * connection arrives, the client refuses, the tunnel closes or time runs out. Refusals come in
 * through handleClient and closing through close, and both settle the shared PendingOpen, which
 * wakes the visit. Once attached, the visit confirms to the client and relays bytes both ways.
 */
#include "tcp_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "byte_relay.hpp"
#include "hub.hpp"
#include "net/socket_options.hpp"
#include "protocol/message_io.hpp"
#include "protocol/message_types.hpp"

namespace portwick::devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr std::chrono::seconds kKeepAlive{15};
// Our answer to an accepted tcp_attach; any type but "error" accepts.
constexpr std::string_view kTCPAttached = "tcp_attached";
}  // namespace

TCPTunnel::TCPTunnel(Hub& hub, TunnelInfo info, std::shared_ptr<ControlLink> link,
                     tcp::acceptor acceptor)
    : Tunnel(hub, std::move(info), std::move(link)), acceptor_(std::move(acceptor)) {}

void TCPTunnel::start() { hub_.tasks().spawn(acceptLoop()); }

asio::awaitable<void> TCPTunnel::acceptLoop() {
  // Holds the tunnel alive while the loop is suspended, even after the hub has dropped it.
  auto self = shared_from_this();
  while (!closed_) {
    auto [ec, visitor] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Closing the acceptor aborts the waiting accept, so this is the normal way out of the loop.
      if (closed_ || ec == asio::error::operation_aborted) break;
      hub_.log()("tunnel {}: accept failed: {}", info_.id, ec.message());
      continue;
    }
    if (stats_->openConnections >= hub_.options().maxConnections) {
      // Logs once per full spell and not for each refused visitor; admitting a visitor clears the
      // flag.
      if (!saturated_) {
        hub_.log()("tunnel {}: {} connections open, refusing more visitors", info_.id,
                   stats_->openConnections);
        saturated_ = true;
      }
      boost::system::error_code ignored;
      visitor.close(ignored);
      continue;
    }
    saturated_ = false;
    hub_.tasks().spawn(visit(std::move(visitor)));
  }
}

asio::awaitable<void> TCPTunnel::visit(tcp::socket visitor) {
  auto self = shared_from_this();
  auto stats = stats_;
  stats->connections++;
  stats->openConnections++;
  // Lowers the open count however the visit ends, early returns included; acceptLoop compares that
  // count with maxConnections.
  struct CountOpen {
    std::uint64_t& n;
    ~CountOpen() { --n; }
  } countOpen{stats->openConnections};
  net::tuneSocket(visitor, kKeepAlive);
  boost::system::error_code ec;
  // With the error code form, a visitor that has already gone away does not cause an exception
  // here.
  const std::string who = endpointText(visitor.remote_endpoint(ec));

  const std::string connID = hub_.newConnID(info_.id, 'c');
  auto pending = std::make_shared<PendingOpen>(hub_.executor(), info_.id);
  // Registered before tcp_open is sent, so the client's answer can find the entry by its
  // identifier.
  hub_.expectAttach(connID, pending);
  waiting_.insert(connID);
  struct Forget {
    Forget(TCPTunnel& t, const std::string& id) : t(t), id(id) {}
    TCPTunnel& t;
    const std::string& id;
    ~Forget() {
      t.hub_.forgetAttach(id);
      t.waiting_.erase(id);
    }
  };
  // Held in an optional so that the entry can be dropped as soon as the wait is over, while an
  // earlier return still drops it through the destructor.
  std::optional<Forget> forget(std::in_place, *this, connID);

  protocol::Message announce;
  announce.Type = protocol::msg::kTCPOpen;
  announce.ConnID = connID;
  announce.RemoteAddr = who;
  if (closed_ || !link_->send(std::move(announce))) co_return;
  hub_.log().detail("tunnel {}: {} connected as {}", info_.id, who, connID);

  pending->wake.expires_after(hub_.options().attachTimeout);
  // The wait ends by timeout or by cancel, and its error code is ignored: the fields of pending
  // tell what happened. No co_await lies between the send and this wait, so on the one thread the
  // client's answer cannot be handled before the timer is waited on.
  co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  // From here on findAttach no longer finds this connection, so a late answer cannot settle it.
  forget.reset();
  if (pending->rejected && closed_) {
    hub_.log().detail("tunnel {}: {} closed with its tunnel", info_.id, connID);
    co_return;
  }
  if (pending->rejected) {
    hub_.log()("tunnel {}: {} rejected by the client: {}", info_.id, connID, *pending->rejected);
    co_return;
  }
  if (!pending->data) {
    hub_.log()("tunnel {}: {} not attached within {} ms, visitor closed", info_.id, connID,
               hub_.options().attachTimeout.count());
    co_return;
  }

  tcp::socket data = std::move(*pending->data);
  protocol::Message accepted;
  accepted.Type = kTCPAttached;
  accepted.ConnID = connID;
  accepted.CreatedAt = protocol::Timestamp::of(std::chrono::system_clock::now());
  protocol::MessageWriter<tcp::socket> writer(data);
  // The confirmation has to go out before the relay starts, so that it precedes the visitor's
  // bytes on the data connection.
  if (auto r = co_await writer.write(accepted); !r) {
    hub_.log()("tunnel {}: {} data connection failed: {}", info_.id, connID, r.error().text());
    co_return;
  }
  // The attach message's line feed belongs to it, whether it came along or comes later.
  protocol::AttachLineEnd lineEnd;
  if (const std::string_view early = lineEnd.strip(pending->early); !early.empty()) {
    auto [wec, wn] = co_await asio::async_write(visitor, asio::buffer(early),
                                                asio::as_tuple(asio::use_awaitable));
    // Counted before the error check, so a partial write still shows in the statistics.
    stats->bytesOut += wn;
    if (wec) co_return;
  }
  co_await relayBothWays(std::move(visitor), std::move(data), stats->bytesIn, stats->bytesOut,
                         lineEnd);
  hub_.log().detail("tunnel {}: {} closed", info_.id, connID);
}

asio::awaitable<void> TCPTunnel::handleClient(protocol::Message m) {
  if (protocol::parseMessageType(m.Type) != protocol::MessageType::TCPReject) co_return;
  auto pending = hub_.findAttach(m.ConnID);
  // Ignores a refusal for an unknown connection, for one of another tunnel, or for one already
  // settled, so the first outcome stands.
  if (!pending || pending->tunnelID != info_.id || pending->settled()) co_return;
  pending->reject(m.Error.empty() ? std::string("no reason given") : m.Error);
}

void TCPTunnel::close() {
  if (closed_) return;
  // Set before the rejections below, so the woken visits see closed_ and log a closed tunnel and
  // not a refusal by the client.
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Loops over a copy, so it does not matter when the woken visits erase their entries from
  // waiting_. Visits that are past the attach wait are no longer listed and are not touched here.
  for (const auto& id : std::set<std::string>(waiting_)) {
    if (auto p = hub_.findAttach(id); p && !p->settled()) p->reject("tunnel closed");
  }
}

}  // namespace portwick::devserver
