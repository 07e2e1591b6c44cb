#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/counter.hpp"

// What a running tunnel reports of its work, for whoever listens (a log, metrics): the
// session's connections and each HTTP exchange, TCP pair and UDP peer. Everything is
// reported on the tunnel's event loop, once, after the fact; texts are views that last for
// the call only. No listener, no cost: the forwarders test one pointer.
namespace portwick::tunnel {

using EventClock = std::chrono::steady_clock;

// A registration, with the public address that the banner shows.
struct Registration {
  std::string_view proto{};
  std::string_view tunnelID{};
  std::string_view address{};  // a URL for HTTP, host:port for TCP and UDP, as the server sent it
  std::string_view localAddr{};
  bool first = false;              // the process's first: the banner was printed for it
  // A later one whose address differs from the one last shown ("Tunnel address changed").
  bool changed = false;
  std::string_view domainError{};  // why the custom domain could not be attached; empty if none
};

// One forwarded HTTP exchange, over.
struct HTTPExchange {
  std::string_view method{};
  std::string_view url{};  // as the visitor sent it, query included
  int status = 0;          // the local service's status; 0 when there was no answer
  // Why there was no answer, without the request's URL; empty when there was one.
  std::string_view error{};
  EventClock::duration took{};
  std::uint64_t in = 0;   // request body bytes, towards the local service
  std::uint64_t out = 0;  // response body bytes, towards the visitor
};

// A joined TCP pair, ended.
struct TCPPairEnd {
  std::string_view connID{};
  std::uint64_t in = 0;         // bytes towards the local service
  std::uint64_t out = 0;        // bytes towards the visitor
  EventClock::duration took{};  // from attach to end
};

// Why a UDP peer's socket was closed.
enum class UDPEndReason {
  Idle,     // nothing either way for the idle time
  Evicted,  // the peer silent for longest made room for a new one
  Failed,   // writing or reading its socket failed
  Closed,   // its control connection ended
};

// A UDP peer's socket, closed.
struct UDPPeerEnd {
  std::string_view connID{};
  UDPEndReason reason = UDPEndReason::Closed;
  std::uint64_t datagramsIn = 0, bytesIn = 0;    // towards the local service
  std::uint64_t datagramsOut = 0, bytesOut = 0;  // towards the visitor
  EventClock::duration took{};                   // from its first datagram
};

// What the tunnel's own rules turned away: an HTTP request, a TCP connection, a UDP datagram.
enum class RefusedKind { HTTP, TCP, UDP };
inline constexpr std::array<std::string_view, 3> kRefusedKindNames{"http", "tcp", "udp"};

// Why: no valid credentials, a denied network, not in the allowed networks, or an address
// that the allowed networks cannot be checked against.
enum class RefusalReason { Auth, Deny, NotAllowed, UnknownAddress };
inline constexpr std::array<std::string_view, 4> kRefusalReasonNames{"auth", "deny", "not-allowed",
                                                                     "unknown-address"};

inline std::string_view refusedKindName(RefusedKind k) {
  return kRefusedKindNames[static_cast<std::size_t>(k)];
}
inline std::string_view refusalReasonName(RefusalReason r) {
  return kRefusalReasonNames[static_cast<std::size_t>(r)];
}

// A visitor turned away before the local service saw anything of it. Never carries
// credentials.
struct Refusal {
  RefusedKind kind = RefusedKind::HTTP;
  RefusalReason reason = RefusalReason::Deny;
  // The visitor's address as it was judged (an HTTP request's from X-Forwarded-For when it
  // has one); the start of what was given when it is no address; empty when none was.
  std::string_view address{};
  std::string_view method{}, url{};  // an HTTP request's, the url as the visitor sent it
  int status = 0;                    // the answer an HTTP request got: 401 or 403
  std::string_view connID{};         // a TCP connection's or a UDP peer's
};

// Listens to a tunnel's events; each default does nothing.
class EventObserver {
 public:
  virtual ~EventObserver() = default;
  // A control connection is open, before `register`.
  virtual void connected(std::string_view /*server*/) {}
  virtual void registered(const Registration& /*r*/) {}
  // The control connection ended, or could not be made: the reason, as the terminal shows it.
  virtual void lost(std::string_view /*why*/) {}
  // The next control connection is tried after `delay`.
  virtual void reconnecting(std::chrono::milliseconds /*delay*/) {}
  virtual void renamed(std::string_view /*tunnelID*/) {}
  // An http_request answered, with the local service's response or a failure reply.
  virtual void httpExchanged(const HTTPExchange& /*e*/) {}
  // A tcp_open arrived; then its pair is either rejected, or attached (`took` since the
  // tcp_open) and later ended.
  virtual void tcpOpened(std::string_view /*connID*/) {}
  virtual void tcpAttached(std::string_view /*connID*/, EventClock::duration /*took*/) {}
  virtual void tcpRejected(std::string_view /*connID*/, std::string_view /*why*/) {}
  virtual void tcpEnded(const TCPPairEnd& /*e*/) {}
  // A new UDP peer's first datagram opened its socket; later that socket closed.
  virtual void udpOpened(std::string_view /*connID*/) {}
  virtual void udpEnded(const UDPPeerEnd& /*e*/) {}
  // A datagram was dropped: the local address did not resolve, or a socket failed.
  virtual void udpFailed(std::string_view /*why*/) {}
  // The tunnel's access rules turned a visitor away.
  virtual void refused(const Refusal& /*r*/) {}
};

// Several listeners as one, called in the order added.
class EventFanOut final : public EventObserver {
 public:
  void add(std::shared_ptr<EventObserver> observer) { all_.push_back(std::move(observer)); }

  void connected(std::string_view server) override {
    for (auto& o : all_) o->connected(server);
  }
  void registered(const Registration& r) override {
    for (auto& o : all_) o->registered(r);
  }
  void lost(std::string_view why) override {
    for (auto& o : all_) o->lost(why);
  }
  void reconnecting(std::chrono::milliseconds delay) override {
    for (auto& o : all_) o->reconnecting(delay);
  }
  void renamed(std::string_view tunnelID) override {
    for (auto& o : all_) o->renamed(tunnelID);
  }
  void httpExchanged(const HTTPExchange& e) override {
    for (auto& o : all_) o->httpExchanged(e);
  }
  void tcpOpened(std::string_view connID) override {
    for (auto& o : all_) o->tcpOpened(connID);
  }
  void tcpAttached(std::string_view connID, EventClock::duration took) override {
    for (auto& o : all_) o->tcpAttached(connID, took);
  }
  void tcpRejected(std::string_view connID, std::string_view why) override {
    for (auto& o : all_) o->tcpRejected(connID, why);
  }
  void tcpEnded(const TCPPairEnd& e) override {
    for (auto& o : all_) o->tcpEnded(e);
  }
  void udpOpened(std::string_view connID) override {
    for (auto& o : all_) o->udpOpened(connID);
  }
  void udpEnded(const UDPPeerEnd& e) override {
    for (auto& o : all_) o->udpEnded(e);
  }
  void udpFailed(std::string_view why) override {
    for (auto& o : all_) o->udpFailed(why);
  }
  void refused(const Refusal& r) override {
    for (auto& o : all_) o->refused(r);
  }

 private:
  std::vector<std::shared_ptr<EventObserver>> all_;
};

// Bytes and datagrams forwarded since the start, counted as they pass whether anyone
// listens or not (an addition each, on the tunnel's loop): what metrics read at any moment,
// from any thread, long-lived TCP pairs included. "in" goes towards the local service,
// "out" towards the visitors.
struct Traffic {
  struct Flow {
    Counter in, out;
  };
  Flow http;  // body bytes
  Flow tcp;
  Flow udp;  // datagram bytes
  Flow udpDatagrams;
};

}  // namespace portwick::tunnel
