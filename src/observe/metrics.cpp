/*
 * Counts one tunnel's events and renders the values of all tunnels as one text page. TunnelMetrics
 * updates its counters under a mutex as events arrive; values() copies them and adds the traffic
 * and held bytes read by the caller. renderMetrics works on such copies alone, so it takes no
 * lock. It writes family by family, with each family's samples for all tunnels following its HELP
 * and TYPE lines.
 */
#include "observe/metrics.hpp"

#include <fmt/format.h>

#include <iterator>
#include <type_traits>

namespace portwick::observe {

namespace {

// Indexed by RequestClass, so the order here must follow the enum; renderMetrics uses one index
// for both the name and the count.
constexpr std::array<std::string_view, static_cast<std::size_t>(RequestClass::kCount)> kClassNames{
    "1xx", "2xx", "3xx", "4xx", "5xx", "failed"};

class Page {
 public:
  // Starts a metric: its HELP and TYPE lines.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(out(), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // One sample: `labels` is empty or the text between the braces.
  void sample(std::string_view name, std::string_view labels, std::uint64_t v) {
    if (labels.empty()) {
      fmt::format_to(out(), "{} {}\n", name, v);
    } else {
      // Doubled braces are literal ones in a fmt string: name a, labels x="1" and value 3 give
      // a{x="1"} 3.
      fmt::format_to(out(), "{}{{{}}} {}\n", name, labels, v);
    }
  }
  // Unlike the integer overload this one writes the braces even around empty labels; its callers
  // pass at least the tunnel label.
  void sample(std::string_view name, std::string_view labels, double v) {
    fmt::format_to(out(), "{}{{{}}} {}\n", name, labels, v);
  }
  // Callable only on an rvalue, since it moves the text out: the page is not to be used
  // afterwards.
  std::string text() && { return std::move(text_); }

 private:
  std::back_insert_iterator<std::string> out() { return std::back_inserter(text_); }
  std::string text_;
};

}  // namespace

void DurationHistogram::observe(double seconds) {
  // Bounds are inclusive. 0.003 passes 0.001 and 0.0025 and stops at index 2 (0.005), while
  // exactly 0.005 lands there too. 31 passes all 14 bounds and ends at index 14, the extra slot of
  // counts_ that stands for +Inf.
  std::size_t i = 0;
  while (i < kDurationBuckets.size() && seconds > kDurationBuckets[i]) ++i;
  ++counts_[i];
  ++count_;
  sum_ += seconds;
}

// Each slot holds only its own bucket's count, so observe touches one slot and the adding up is
// left to here. Slots 2, 1, 4 give atMost(1) = 3 and atMost(2) = 7. An index past the last slot
// gives the total.
std::uint64_t DurationHistogram::atMost(std::size_t i) const {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k <= i && k < counts_.size(); ++k) n += counts_[k];
  return n;
}

RequestClass requestClass(int status) {
  // Tested before the range below 200, which would otherwise take 0 for a 1xx status.
  if (status == 0) return RequestClass::kFailed;
  if (status < 200) return RequestClass::k1xx;
  if (status >= 500) return RequestClass::k5xx;
  // Only 200 to 499 gets here, and the result relies on the enum's order: 404 / 100 - 1 is 3,
  // which is k4xx.
  return static_cast<RequestClass>(status / 100 - 1);
}

// Returns the value with its surrounding quotes, so callers append it straight after the equals
// sign. Each input character is looked at once, so the backslashes added here are not escaped
// again: a"b becomes "a\"b".
std::string labelValue(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

// The labels of one tunnel's series: its name first, then `more` ("" for none).
std::string labels(const std::string& tunnel, std::string_view more = {}) {
  return more.empty() ? tunnel : tunnel + "," + std::string(more);
}

// A family whose every tunnel has one series, `value` of its values.
template <class Value>
void perTunnel(Page& p, const std::vector<std::string>& names,
               const std::vector<TunnelSample>& tunnels, std::string_view name,
               std::string_view type, std::string_view help, Value value) {
  // names[t] must belong to tunnels[t]; renderMetrics builds both in the same order. With no
  // tunnels the family still gets its HELP and TYPE lines.
  p.family(name, type, help);
  for (std::size_t t = 0; t < tunnels.size(); ++t) {
    const auto v = value(tunnels[t].values);
    // Picks the sample overload by the type the callback returns. The cast in the other branch is
    // needed for the callbacks that return a plain int 1 or 0: an int converts equally well to the
    // integer and the double overload, so the call would be ambiguous.
    if constexpr (std::is_floating_point_v<decltype(v)>) {
      p.sample(name, names[t], v);
    } else {
      p.sample(name, names[t], static_cast<std::uint64_t>(v));
    }
  }
}

}  // namespace

std::string renderMetrics(std::string_view version, const std::vector<TunnelSample>& tunnels) {
  std::vector<std::string> names;
  names.reserve(tunnels.size());
  // Built once and reused by every family below: the tunnel label, already escaped, at the same
  // index as its tunnel.
  for (const auto& t : tunnels) names.push_back("tunnel=" + labelValue(t.name));
  Page p;
  p.family("portwick_build_info", "gauge", "The program's version, as the value 1.");
  p.sample("portwick_build_info", "version=" + labelValue(version), std::uint64_t{1});

  p.family("portwick_tunnel_info", "gauge",
           "Each tunnel, as the value 1: its kind, local service and public address.");
  for (std::size_t t = 0; t < tunnels.size(); ++t) {
    p.sample("portwick_tunnel_info",
             fmt::format("{},kind={},local={},address={}", names[t], labelValue(tunnels[t].kind),
                         labelValue(tunnels[t].local), labelValue(tunnels[t].address)),
             std::uint64_t{1});
  }
  perTunnel(p, names, tunnels, "portwick_tunnel_up", "gauge", "1 while the tunnel is registered.",
            [](const MetricsValues& v) { return v.connected ? 1 : 0; });

  p.family("portwick_http_requests_total", "counter",
           "Forwarded HTTP requests by the local service's status class; failed: no answer.");
  for (std::size_t t = 0; t < tunnels.size(); ++t) {
    for (std::size_t i = 0; i < kClassNames.size(); ++i) {
      p.sample("portwick_http_requests_total",
               labels(names[t], fmt::format("class=\"{}\"", kClassNames[i])),
               tunnels[t].values.requests[i]);
    }
  }

  p.family("portwick_http_request_duration_seconds", "histogram",
           "Time from sending a forwarded request to the local service to its whole answer.");
  for (std::size_t t = 0; t < tunnels.size(); ++t) {
    const DurationHistogram& d = tunnels[t].values.durations;
    // Runs one step past the last bound: that step is labelled +Inf, and atMost then adds up all
    // slots, which equals the count written below.
    for (std::size_t i = 0; i <= kDurationBuckets.size(); ++i) {
      const std::string bound =
          i < kDurationBuckets.size() ? fmt::format("{}", kDurationBuckets[i]) : "+Inf";
      p.sample("portwick_http_request_duration_seconds_bucket",
               labels(names[t], fmt::format("le=\"{}\"", bound)), d.atMost(i));
    }
    p.sample("portwick_http_request_duration_seconds_sum", names[t], d.sum());
    p.sample("portwick_http_request_duration_seconds_count", names[t], d.count());
  }

  p.family("portwick_forwarded_bytes_total", "counter",
           "Bytes forwarded (HTTP: bodies), in: towards the local service, out: towards "
           "visitors.");
  for (std::size_t t = 0; t < tunnels.size(); ++t) {
    const tunnel::Traffic& traffic = tunnels[t].values.traffic;
    const std::pair<std::string_view, const tunnel::Traffic::Flow*> flows[] = {
        {"http", &traffic.http}, {"tcp", &traffic.tcp}, {"udp", &traffic.udp}};
    // Six series for each tunnel, three kinds in two directions, written even while they are zero.
    for (const auto& [kind, flow] : flows) {
      p.sample("portwick_forwarded_bytes_total",
               labels(names[t], fmt::format("kind=\"{}\",direction=\"in\"", kind)), flow->in);
      p.sample("portwick_forwarded_bytes_total",
               labels(names[t], fmt::format("kind=\"{}\",direction=\"out\"", kind)), flow->out);
    }
  }

  perTunnel(p, names, tunnels, "portwick_tcp_pairs_open", "gauge",
            "TCP connections being forwarded now.",
            [](const MetricsValues& v) { return v.tcpOpen; });
  perTunnel(p, names, tunnels, "portwick_tcp_pairs_attached_total", "counter",
            "TCP connections attached.", [](const MetricsValues& v) { return v.tcpAttached; });
  perTunnel(p, names, tunnels, "portwick_tcp_rejected_total", "counter",
            "TCP connections rejected.", [](const MetricsValues& v) { return v.tcpRejected; });

  perTunnel(p, names, tunnels, "portwick_udp_peers_open", "gauge",
            "UDP peers with a local socket now.", [](const MetricsValues& v) { return v.udpOpen; });
  perTunnel(p, names, tunnels, "portwick_udp_peers_seen_total", "counter",
            "UDP peers given a local socket.", [](const MetricsValues& v) { return v.udpSeen; });
  p.family("portwick_udp_datagrams_total", "counter",
           "UDP datagrams forwarded, in: towards the local service, out: towards visitors.");
  for (std::size_t t = 0; t < tunnels.size(); ++t) {
    const tunnel::Traffic::Flow& d = tunnels[t].values.traffic.udpDatagrams;
    p.sample("portwick_udp_datagrams_total", labels(names[t], "direction=\"in\""), d.in);
    p.sample("portwick_udp_datagrams_total", labels(names[t], "direction=\"out\""), d.out);
  }

  p.family("portwick_refused_total", "counter",
           "Visitors turned away by the tunnel's access rules: HTTP requests, TCP connections, "
           "UDP datagrams, by reason.");
  for (std::size_t t = 0; t < tunnels.size(); ++t) {
    for (std::size_t k = 0; k < tunnel::kRefusedKindNames.size(); ++k) {
      for (std::size_t r = 0; r < tunnel::kRefusalReasonNames.size(); ++r) {
        // The refused table takes its dimensions from these same two name arrays, so k and r stay
        // within it.
        p.sample(
            "portwick_refused_total",
            labels(names[t], fmt::format("kind=\"{}\",reason=\"{}\"", tunnel::kRefusedKindNames[k],
                                         tunnel::kRefusalReasonNames[r])),
            tunnels[t].values.refused[k][r]);
      }
    }
  }

  // Reads the same field as portwick_tunnel_up, so the two series agree on a page.
  perTunnel(p, names, tunnels, "portwick_control_connected", "gauge",
            "1 while the tunnel is registered.",
            [](const MetricsValues& v) { return v.connected ? 1 : 0; });
  perTunnel(p, names, tunnels, "portwick_control_connected_seconds_total", "counter",
            "Time the tunnel has been registered, all control connections together.",
            [](const MetricsValues& v) { return v.connectedSeconds; });
  perTunnel(p, names, tunnels, "portwick_reconnects_total", "counter",
            "Control connections tried after a loss.",
            [](const MetricsValues& v) { return v.reconnects; });

  perTunnel(p, names, tunnels, "portwick_held_bytes", "gauge",
            "Bytes held for the server: replies waiting to be written, requests being worked on.",
            [](const MetricsValues& v) { return v.heldBytes; });
  perTunnel(p, names, tunnels, "portwick_held_bytes_limit", "gauge",
            "Held bytes beyond which the tunnel stops reading the control connection.",
            [](const MetricsValues& v) { return v.heldLimit; });
  return std::move(p).text();
}

void TunnelMetrics::registered(const tunnel::Registration&) {
  std::lock_guard lock(mu_);
  registeredAt_ = tunnel::EventClock::now();
  counted_.connected = true;
}

void TunnelMetrics::lost(std::string_view) {
  std::lock_guard lock(mu_);
  // Adds the ended connection's time to the total: registered at 10 s and lost at 25 s adds 15 s.
  // A loss without a registration before it adds nothing, and the reset below keeps a second loss
  // from counting the same time again.
  if (registeredAt_) connectedBefore_ += tunnel::EventClock::now() - *registeredAt_;
  registeredAt_.reset();
  counted_.connected = false;
}

void TunnelMetrics::reconnecting(std::chrono::milliseconds) {
  std::lock_guard lock(mu_);
  ++counted_.reconnects;
}

void TunnelMetrics::httpExchanged(const tunnel::HTTPExchange& e) {
  std::lock_guard lock(mu_);
  // requestClass returns kFailed at most, never kCount, so the index stays within the array.
  ++counted_.requests[static_cast<std::size_t>(requestClass(e.status))];
  // Converted to fractional seconds, the unit of the bucket bounds: 1500 ms is observed as 1.5.
  counted_.durations.observe(std::chrono::duration<double>(e.took).count());
}

void TunnelMetrics::tcpAttached(std::string_view, tunnel::EventClock::duration) {
  std::lock_guard lock(mu_);
  ++counted_.tcpOpen;
  ++counted_.tcpAttached;
}

void TunnelMetrics::tcpRejected(std::string_view, std::string_view) {
  std::lock_guard lock(mu_);
  ++counted_.tcpRejected;
}

void TunnelMetrics::tcpEnded(const tunnel::TCPPairEnd&) {
  std::lock_guard lock(mu_);
  // The counter is unsigned: taking one from zero would wrap to a huge number, so an end without a
  // counted attach is ignored.
  if (counted_.tcpOpen > 0) --counted_.tcpOpen;
}

void TunnelMetrics::udpOpened(std::string_view) {
  std::lock_guard lock(mu_);
  ++counted_.udpOpen;
  ++counted_.udpSeen;
}

void TunnelMetrics::udpEnded(const tunnel::UDPPeerEnd&) {
  std::lock_guard lock(mu_);
  // Guarded against wrapping like tcpOpen. Only the open gauge falls; udpSeen is a running total
  // and stays.
  if (counted_.udpOpen > 0) --counted_.udpOpen;
}

void TunnelMetrics::refused(const tunnel::Refusal& r) {
  std::lock_guard lock(mu_);
  // Relies on the enum values of kind and reason matching the positions in the name arrays that
  // renderMetrics prints.
  ++counted_.refused[static_cast<std::size_t>(r.kind)][static_cast<std::size_t>(r.reason)];
}

MetricsValues TunnelMetrics::values(tunnel::EventClock::time_point now,
                                    const TunnelState& state) const {
  std::lock_guard lock(mu_);
  // The caller's state is laid over a copy, so counted_ is unchanged and repeated calls do not add
  // up.
  MetricsValues v = counted_;
  v.traffic = state.traffic;
  v.heldBytes = state.heldBytes;
  v.heldLimit = state.heldLimit;
  auto connected = connectedBefore_;
  // The current connection is added to the ended ones: 40 s before, registered at 100 s and asked
  // at 130 s makes 70 s. The caller takes `now` before the lock, so a registration may be later
  // than it; the comparison then leaves that connection out instead of subtracting time.
  if (registeredAt_ && now > *registeredAt_) connected += now - *registeredAt_;
  v.connectedSeconds = std::chrono::duration<double>(connected).count();
  return v;
}

}  // namespace portwick::observe
