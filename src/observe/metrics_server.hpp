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

namespace portwick::tunnel {
class Client;
}

namespace portwick::observe {

inline constexpr std::string_view kDefaultMetricsAddress = "127.0.0.1:9464";

// The metrics page's address from the value of PORTWICK_METRICS: none when unset or empty,
// kDefaultMetricsAddress for "1", otherwise the value itself, an address to listen at
// (http::parseListenAddress). Anything else fails with one line that names the variable
// and the forms it takes.
Result<std::optional<std::string>> metricsAddress(const char* value);

// What a scraper may hold of the metrics server: a few connections, small heads, answers
// of a few KiB.
inline constexpr http::ServerLimits kMetricsServerLimits{.readHeader = std::chrono::seconds(10),
                                                         .maxHeaderBytes = 16 * 1024,
                                                         .idle = std::chrono::seconds(30),
                                                         .write = std::chrono::seconds(10),
                                                         .maxConnections = 16,
                                                         .maxQueuedBytes = 1024 * 1024};

// Serves GET /metrics (the page of renderMetrics) on the tunnel's executor, from that
// executor's thread only. No key: the page carries no secret (counts, the version). A
// request whose Host is not this listener's port on an address or "localhost" is refused
// (403), as the inspector refuses it; other paths get 404, other methods 405.
class MetricsServer {
 public:
  using ReadState = std::function<TunnelState()>;

  // Listens on `address` and serves `metrics`, with `read` called for each page.
  static Result<std::shared_ptr<MetricsServer>> start(
      boost::asio::any_io_executor ex, const std::string& address,
      std::shared_ptr<TunnelMetrics> metrics, ReadState read,
      const http::ServerLimits& limits = kMetricsServerLimits);

  // "http://host:port/metrics".
  const std::string& url() const { return url_; }

 private:
  MetricsServer(std::shared_ptr<TunnelMetrics> metrics, ReadState read);
  http::ServerAnswer answer(const http::ServerRequest& request) const;

  std::shared_ptr<TunnelMetrics> metrics_;
  ReadState read_;
  std::string url_;
  std::string port_;
  std::unique_ptr<http::LoopbackServer> server_;
};

// The metrics of `client` served at `address`: counts its events from now on.
Result<std::shared_ptr<MetricsServer>> startMetrics(boost::asio::any_io_executor ex,
                                                    const std::string& address,
                                                    tunnel::Client& client);

}  // namespace portwick::observe
