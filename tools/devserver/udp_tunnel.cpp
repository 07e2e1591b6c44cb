#include "udp_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>
#include <vector>

#include "common/would_wait.hpp"
#include "hub.hpp"
#include "net/datagrams.hpp"
#include "protocol/message_types.hpp"

namespace portwick::devserver {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr std::size_t kMaxDatagram = 65507;
constexpr std::size_t kMaxPeers = 4096;
// Datagrams taken per system call, and passed on before other tasks run.
constexpr std::size_t kDatagramsPerCall = 16;
constexpr std::size_t kDatagramsPerTurn = 64;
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
  // A burst is taken whole (a system call for many datagrams where the system allows) and
  // handed to the control connection together, so that it goes out in one write.
  net::DatagramBatch got(kDatagramsPerCall, kMaxDatagram);
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  for (bool linked = true; linked && !closed_;) {
    auto [waited] =
        co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (closed_ || waited) break;
    ControlLink::Burst together(*link_);
    for (std::size_t taken = 0; linked && !closed_ && taken < kDatagramsPerTurn;) {
      boost::system::error_code ec;
      const std::size_t n = got.receive(socket_, ec);
      if (wouldWait(ec)) break;
      if (ec) continue;  // e.g. a port-unreachable report for an earlier reply
      taken += n;
      for (std::size_t i = 0; i < n && linked && !closed_; ++i) {
        if (!got.tooLong(i)) linked = received(got.sender(i), got.data(i));
      }
      if (got.drained()) break;
    }
  }
}

bool UDPTunnel::received(const udp::endpoint& from, std::string_view data) {
  auto it = peers_.find(from);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) return true;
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
    return true;
  }
  protocol::Message m;
  m.Type = protocol::msg::kUDPData;
  m.ConnID = it->second.connID;
  m.Data.assign(data);
  m.RemoteAddr = text(from);
  stats_->datagramsIn++;
  stats_->bytesIn += data.size();
  return link_->send(std::move(m));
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
  // Sent at once where the socket has room (it nearly always has): an awaited send would
  // cost a turn of the event loop, and a poll of the sockets, per datagram.
  boost::system::error_code ec;
  std::size_t n = socket_.send_to(asio::buffer(m.Data), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    std::tie(ec, n) = co_await socket_.async_send_to(asio::buffer(m.Data), to,
                                                     asio::as_tuple(asio::use_awaitable));
  }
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
