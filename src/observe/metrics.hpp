#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/events.hpp"

// The tunnel's metrics in the Prometheus text format (PORTWICK_METRICS).
namespace portwick::observe {

// Upper bounds of the request duration histogram's buckets, in seconds; +Inf follows.
// Local services answer in milliseconds, and an exchange ends at 30 s.
inline constexpr std::array<double, 14> kDurationBuckets{
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// Counts durations into kDurationBuckets.
class DurationHistogram {
 public:
  // Counts `seconds` in the first bucket whose bound it does not exceed (or beyond all).
  void observe(double seconds);
  // Durations counted in buckets 0..i, cumulative as the format wants; i ==
  // kDurationBuckets.size() is +Inf, everything.
  std::uint64_t atMost(std::size_t i) const;
  std::uint64_t count() const { return count_; }
  double sum() const { return sum_; }

 private:
  std::array<std::uint64_t, kDurationBuckets.size() + 1> counts_{};
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// The classes that forwarded requests are counted by: the local service's status class,
// or no answer.
enum class RequestClass { k1xx, k2xx, k3xx, k4xx, k5xx, kFailed, kCount };

// The class of an exchange that ended with `status` (0: no answer). Statuses below 200
// count as 1xx, from 500 up as 5xx.
RequestClass requestClass(int status);

// Everything the page shows of one tunnel, at one moment.
struct MetricsValues {
  std::array<std::uint64_t, static_cast<std::size_t>(RequestClass::kCount)> requests{};
  DurationHistogram durations;
  tunnel::Traffic traffic;
  std::uint64_t tcpOpen = 0, tcpAttached = 0, tcpRejected = 0;
  std::uint64_t udpOpen = 0, udpSeen = 0;
  bool connected = false;       // registered now
  double connectedSeconds = 0;  // registered, all connections together
  std::uint64_t reconnects = 0;
  std::uint64_t heldBytes = 0, heldLimit = 0;
  // Visitors turned away by the tunnel's access rules, by what and why.
  std::array<std::array<std::uint64_t, tunnel::kRefusalReasonNames.size()>,
             tunnel::kRefusedKindNames.size()>
      refused{};
};

// One tunnel on the page: its name (the `tunnel` label of each of its series), what it is,
// and its values.
struct TunnelSample {
  std::string_view name;
  std::string_view kind;     // as the tunnels file names it: http, tcp, udp or minecraft
  std::string_view local;    // the local service, host:port
  std::string_view address;  // the public address; empty until registered
  MetricsValues values;
};

// The page: every metric with its HELP and TYPE lines, then each tunnel's series, each
// labelled with its tunnel; every label value present from the start (zero until
// counted). The program's version is the one series of the process.
std::string renderMetrics(std::string_view version, const std::vector<TunnelSample>& tunnels);

// `s` as a label value between double quotes: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view s);

// What the tunnel holds and has forwarded, read when the page is asked for.
struct TunnelState {
  tunnel::Traffic traffic;
  std::uint64_t heldBytes = 0, heldLimit = 0;
};

// Counts the tunnel's events for the page; the rest is read from the tunnel when asked.
// The events come on the tunnel's loop, values() is asked for on the page's, so each holds
// the lock for a few additions.
class TunnelMetrics final : public tunnel::EventObserver {
 public:
  void registered(const tunnel::Registration& r) override;
  void lost(std::string_view why) override;
  void reconnecting(std::chrono::milliseconds delay) override;
  void httpExchanged(const tunnel::HTTPExchange& e) override;
  void tcpAttached(std::string_view connID, tunnel::EventClock::duration took) override;
  void tcpRejected(std::string_view connID, std::string_view why) override;
  void tcpEnded(const tunnel::TCPPairEnd& e) override;
  void udpOpened(std::string_view connID) override;
  void udpEnded(const tunnel::UDPPeerEnd& e) override;
  void refused(const tunnel::Refusal& r) override;

  // The values at `now`, with what was read of the tunnel.
  MetricsValues values(tunnel::EventClock::time_point now, const TunnelState& state) const;

 private:
  mutable std::mutex mu_;
  MetricsValues counted_;
  std::optional<tunnel::EventClock::time_point> registeredAt_;
  tunnel::EventClock::duration connectedBefore_{};  // of connections that have ended
};

}  // namespace portwick::observe
