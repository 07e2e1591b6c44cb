#include "udp_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "hub.hpp"
#include "protocol/message_types.hpp"

namespace portwick::devserver {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr std::size_t kMaxDatagram = 65507;
constexpr std::size_t kMaxPeers = 4096;
// Unsent control bytes beyond which datagrams from visitors are dropped.
constexpr std::size_t kDropBacklog = 4u << 20;

std::string text(const udp::endpoint& e) {
  return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                             : e.address().to_string() + ":" + std::to_string(e.port());
}
}  // namespace

UDPTunnel::UDPTunnel(Hub& hub, TunnelInfo info, std::shared_ptr<ControlLink> link,
                     udp::socket socket)
    : Tunnel(hub, std::move(info), std::move(link)),
      socket_(std::move(socket)),
      sweep_(socket_.get_executor()) {}

void UDPTunnel::start() {
  hub_.tasks().spawn(receiveLoop());
  hub_.tasks().spawn(sweepLoop());
}

asio::awaitable<void> UDPTunnel::receiveLoop() {
  auto self = shared_from_this();
  std::vector<char> buf(kMaxDatagram + 1);
  udp::endpoint from;
  while (!closed_) {
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec) continue;  // e.g. a port-unreachable report for an earlier reply
    if (n > kMaxDatagram) continue;
    auto it = peers_.find(from);
    if (it == peers_.end()) {
      if (peers_.size() >= kMaxPeers) continue;
      Peer p{hub_.newConnID(info_.id, 'u'), {}};
      byConn_[p.connID] = from;
      it = peers_.emplace(from, std::move(p)).first;
      hub_.log().detail("tunnel {}: {} is peer {}", info_.id, text(from), it->second.connID);
    }
    it->second.lastSeen = std::chrono::steady_clock::now();
    if (link_->backlog() > kDropBacklog) {
      ++dropped_;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastDropLog_ > std::chrono::seconds(5)) {
        hub_.log()("tunnel {}: client lags behind, {} datagrams dropped so far", info_.id,
                   dropped_);
        lastDropLog_ = now;
      }
      continue;
    }
    protocol::Message m;
    m.Type = protocol::msg::kUDPData;
    m.ConnID = it->second.connID;
    m.Data.assign(buf.data(), n);
    m.RemoteAddr = text(from);
    stats_->datagramsIn++;
    stats_->bytesIn += n;
    if (!link_->send(std::move(m))) break;
  }
}

asio::awaitable<void> UDPTunnel::sweepLoop() {
  auto self = shared_from_this();
  const auto idle = hub_.options().udpIdle;
  while (!closed_) {
    sweep_.expires_after(idle / 2);
    co_await sweep_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (now - it->second.lastSeen >= idle) {
        hub_.log().detail("tunnel {}: peer {} idle, forgotten", info_.id, it->second.connID);
        byConn_.erase(it->second.connID);
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

asio::awaitable<void> UDPTunnel::handleClient(protocol::Message m) {
  if (protocol::parseMessageType(m.Type) != protocol::MessageType::UDPData || closed_) co_return;
  if (m.ConnID.empty() || m.Data.size() > kMaxDatagram) co_return;
  auto it = byConn_.find(m.ConnID);
  if (it == byConn_.end()) co_return;  // a peer forgotten meanwhile
  const udp::endpoint to = it->second;
  peers_[to].lastSeen = std::chrono::steady_clock::now();
  auto [ec, n] =
      co_await socket_.async_send_to(asio::buffer(m.Data), to, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    hub_.log().detail("tunnel {}: send to {} failed: {}", info_.id, text(to), ec.message());
    co_return;
  }
  stats_->datagramsOut++;
  stats_->bytesOut += n;
}

void UDPTunnel::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  sweep_.cancel();
}

}  // namespace portwick::devserver
