/*
 * Turns the setting into a listen address, opens the listener and answers requests from the tunnel
 * board. start() binds first, because the port and URL come from the address really bound, and
 * only then builds the server whose handler calls answer(). Each answer is made afresh from the
 * board, with nothing cached between requests.
 */
#include "observe/metrics_server.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/build_info.hpp"
#include "common/url_query.hpp"
#include "net/host_port.hpp"
#include "observe/agent_api.hpp"

namespace portwick::observe {

Result<std::optional<http::ListenAddress>> metricsAddress(const char* value,
                                                          std::string_view what) {
  using Found = std::optional<http::ListenAddress>;
  if (value == nullptr || *value == '\0') return Found();
  const std::string_view v(value);
  if (v == "1") {
    return Found(
        http::ListenAddress{std::string(kDefaultMetricsAddress), kDefaultMetricsAlternatives});
  }
  if (!http::parseListenAddress(v)) {
    // Dereferenced unchecked, so kDefaultMetricsAddress must itself parse. With 9464 and 9
    // alternatives the message names 9473 as the last port.
    const auto defaultPort = http::parseListenAddress(kDefaultMetricsAddress)->port();
    return fail(fmt::format(
        "{} is {}: use 1 ({}, or the next free port up to {}) or IP:PORT, such as "
        "127.0.0.1:9465 or localhost:9465",
        what, quote(v), kDefaultMetricsAddress, defaultPort + kDefaultMetricsAlternatives));
  }
  // Zero alternatives: an address given explicitly is the only one tried.
  return Found(http::ListenAddress{std::string(v), 0});
}

MetricsServer::MetricsServer(std::shared_ptr<const TunnelBoard> board) : board_(std::move(board)) {}

Result<std::shared_ptr<MetricsServer>> MetricsServer::start(
    boost::asio::any_io_executor ex, const http::ListenAddress& at,
    std::shared_ptr<const TunnelBoard> board, const http::ServerLimits& limits) {
  auto listener = http::listenAt(ex, at.address, "metrics", at.alternatives);
  if (!listener) return fail(std::move(listener).error());
  // Read before the listener is moved into the server; the port may be one of the alternatives.
  const auto bound = listener->local_endpoint();
  std::shared_ptr<MetricsServer> self(new MetricsServer(std::move(board)));
  self->port_ = std::to_string(bound.port());
  self->url_ = fmt::format("http://{}/metrics", net::joinHostPort(bound.address().to_string(),
                                                                 self->port_));
  // The handler is stored in server_, which this object owns. A shared pointer in it would form a
  // cycle and the object would never be freed.
  std::weak_ptr<MetricsServer> weak = self;
  self->server_ = std::make_unique<http::LoopbackServer>(
      std::move(*listener),
      [weak](const http::ServerRequest& r) {
        auto server = weak.lock();
        return server ? server->answer(r) : http::textAnswer(503, "the metrics have stopped");
      },
      limits, [](const Error&) {});
  self->server_->start();
  return self;
}

http::ServerAnswer MetricsServer::answer(const http::ServerRequest& request) const {
  // Checked first, so a request with a foreign Host learns nothing about paths or methods.
  if (!http::hostNamesListener(request.host, port_)) return http::textAnswer(403, "unknown host");
  // Only the path is compared, so /metrics?x=1 is served like /metrics.
  const std::string_view target = url::splitTarget(request.target).path;
  const bool known = target == "/metrics" || target == "/api/tunnels" || target == "/healthz" ||
                     target == "/ready";
  if (!known) return http::textAnswer(404, "not found: the metrics are at /metrics");
  if (request.method != "GET" && request.method != "HEAD") {
    return http::textAnswer(405, "method not allowed");
  }
  const auto now = tunnel::EventClock::now();
  if (target == "/api/tunnels") {
    return http::plainAnswer(200, "application/json", tunnelsJSON(*board_, now));
  }
  if (target == "/healthz") return http::textAnswer(200, "ok");
  if (target == "/ready") {
    return http::plainAnswer(board_->ready() ? 200 : 503, "application/json", readyJSON(*board_));
  }
  return http::plainAnswer(200, "text/plain; version=0.0.4; charset=utf-8",
                           renderMetrics(build::version(), board_->samples(now)));
}

}  // namespace portwick::observe
