#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/counter.hpp"
#include "control_link.hpp"
#include "protocol/message.hpp"
#include "protocol/tunnel_kind.hpp"

namespace portwick::devserver {

class Hub;

// Traffic of one tunnel, kept apart from it so that spliced connections that outlive their
// tunnel can still count what they carry.
struct TunnelStats {
  std::uint64_t requests = 0;         // HTTP requests relayed
  std::uint64_t failedRequests = 0;   // answered 502 or 504
  std::uint64_t connections = 0;      // TCP visitors accepted
  std::uint64_t openConnections = 0;  // TCP visitors still connected
  std::uint64_t datagramsIn = 0;      // UDP: from visitors to the client
  std::uint64_t datagramsOut = 0;     // UDP: from the client to visitors
  Counter bytesIn;                    // payload from visitors towards the client
  Counter bytesOut;                   // payload from the client towards visitors
};

// What a registration settled: who the tunnel is and where the public reaches it.
struct TunnelInfo {
  std::string id;
  protocol::TunnelKind proto = protocol::TunnelKind::HTTP;
  std::string appProfile;  // as registered, e.g. minecraft
  std::string localAddr;   // the client's local service, as the client reported it
  std::string clientAddr;  // the control connection's remote address
  std::string publicHost;  // host of the public listener
  std::uint16_t port = 0;  // public port
  std::chrono::system_clock::time_point since;

  // http://host:port for HTTP, host:port otherwise.
  std::string publicAddress() const;
};

// One registered tunnel: its control link and its public side. The control server feeds
// it the client's messages and closes it when the control connection ends.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(Hub& hub, TunnelInfo info, std::shared_ptr<ControlLink> link);
  virtual ~Tunnel() = default;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const TunnelInfo& info() const { return info_; }
  const TunnelStats& stats() const { return *stats_; }
  ControlLink& link() { return *link_; }

  // Starts serving the public side (the listener is already bound).
  virtual void start() = 0;
  // A message from the client after registration; messages it does not expect are ignored.
  virtual boost::asio::awaitable<void> handleClient(protocol::Message m) = 0;
  // Stops the public side; visitors still waiting are answered or closed. Idempotent.
  virtual void close() = 0;

 protected:
  Hub& hub_;
  TunnelInfo info_;
  std::shared_ptr<ControlLink> link_;
  std::shared_ptr<TunnelStats> stats_ = std::make_shared<TunnelStats>();
};

}  // namespace portwick::devserver
