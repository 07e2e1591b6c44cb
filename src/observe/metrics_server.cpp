#include "observe/metrics_server.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/url_query.hpp"
#include "tunnel/session.hpp"

namespace portwick::observe {

Result<std::optional<std::string>> metricsAddress(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<std::string>();
  const std::string_view v(value);
  if (v == "1") return std::optional<std::string>(kDefaultMetricsAddress);
  if (!http::parseListenAddress(v)) {
    return fail(fmt::format(
        "PORTWICK_METRICS is {}: use 1 ({}) or IP:PORT, such as 127.0.0.1:9465 or localhost:9465",
        quote(v), kDefaultMetricsAddress));
  }
  return std::optional<std::string>(v);
}

MetricsServer::MetricsServer(std::shared_ptr<TunnelMetrics> metrics, ReadState read)
    : metrics_(std::move(metrics)), read_(std::move(read)) {}

Result<std::shared_ptr<MetricsServer>> MetricsServer::start(boost::asio::any_io_executor ex,
                                                            const std::string& address,
                                                            std::shared_ptr<TunnelMetrics> metrics,
                                                            ReadState read,
                                                            const http::ServerLimits& limits) {
  auto listener = http::listenAt(ex, address, "metrics");
  if (!listener) return fail(std::move(listener).error());
  const auto at = listener->local_endpoint();
  std::shared_ptr<MetricsServer> self(new MetricsServer(std::move(metrics), std::move(read)));
  self->port_ = std::to_string(at.port());
  self->url_ = at.address().is_v6()
                   ? fmt::format("http://[{}]:{}/metrics", at.address().to_string(), at.port())
                   : fmt::format("http://{}:{}/metrics", at.address().to_string(), at.port());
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
  if (!http::hostNamesListener(request.host, port_)) return http::textAnswer(403, "unknown host");
  const std::string_view target = url::splitTarget(request.target).path;
  if (target != "/metrics") return http::textAnswer(404, "not found: the metrics are at /metrics");
  if (request.method != "GET" && request.method != "HEAD") {
    return http::textAnswer(405, "method not allowed");
  }
  return http::plainAnswer(200, "text/plain; version=0.0.4; charset=utf-8",
                           renderMetrics(metrics_->values(tunnel::EventClock::now(), read_())));
}

Result<std::shared_ptr<MetricsServer>> startMetrics(boost::asio::any_io_executor ex,
                                                    const std::string& address,
                                                    tunnel::Client& client) {
  auto metrics = std::make_shared<TunnelMetrics>();
  auto started = MetricsServer::start(std::move(ex), address, metrics, [&client] {
    return TunnelState{.traffic = client.traffic(),
                       .heldBytes = client.heldBytes(),
                       .heldLimit = client.timings().maxPendingBytes};
  });
  if (!started) return started;
  client.observeEvents(std::move(metrics));
  return started;
}

}  // namespace portwick::observe
