#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/loopback_server.hpp"
#include "observe/metrics.hpp"
#include "observe/tunnel_board.hpp"

namespace portwick::observe {

inline constexpr std::string_view kDefaultMetricsAddress = "127.0.0.1:9464";

// Ports after kDefaultMetricsAddress's tried when it is taken.
inline constexpr unsigned kDefaultMetricsAlternatives = 9;

// The metrics page's address from the value of PORTWICK_METRICS (`what` names where it came
// from): none when unset or empty, kDefaultMetricsAddress and its alternatives for "1" (the
// first free of the ten), otherwise the value itself, an address to listen at
// (http::parseListenAddress), which must be free. Anything else fails with one line that
// names the variable and the forms it takes.
Result<std::optional<http::ListenAddress>> metricsAddress(
    const char* value, std::string_view what = "PORTWICK_METRICS");

// What a scraper may hold of the metrics server: a few connections, small heads, answers
// of a few KiB.
inline constexpr http::ServerLimits kMetricsServerLimits{.readHeader = std::chrono::seconds(10),
                                                         .maxHeaderBytes = 16 * 1024,
                                                         .idle = std::chrono::seconds(30),
                                                         .write = std::chrono::seconds(10),
                                                         .maxConnections = 16,
                                                         .maxQueuedBytes = 1024 * 1024};

// Serves, on the executor's thread only, what the board shows:
//   GET /metrics       the page of renderMetrics, every running tunnel's series
//   GET /api/tunnels   every tunnel as JSON (tunnelsJSON)
//   GET /healthz       200 while the process runs its loop
//   GET /ready         200 when every running tunnel is registered, else 503 (readyJSON)
// No key: none carries a secret (counts, names, addresses, the version). A request whose
// Host is not this listener's port on an address or "localhost" is refused (403), as the
// inspector refuses it; other paths get 404, other methods than GET and HEAD 405.
class MetricsServer {
 public:
  // Listens on `at` (its address, or one of its alternative ports while that is taken) and
  // serves `board`.
  static Result<std::shared_ptr<MetricsServer>> start(
      boost::asio::any_io_executor ex, const http::ListenAddress& at,
      std::shared_ptr<const TunnelBoard> board,
      const http::ServerLimits& limits = kMetricsServerLimits);

  // "http://host:port/metrics".
  const std::string& url() const { return url_; }

 private:
  explicit MetricsServer(std::shared_ptr<const TunnelBoard> board);
  http::ServerAnswer answer(const http::ServerRequest& request) const;

  std::shared_ptr<const TunnelBoard> board_;
  std::string url_;
  std::string port_;
  std::unique_ptr<http::LoopbackServer> server_;
};

}  // namespace portwick::observe
