/*
 * Brings the development server up and takes it down. start() resolves the public host, binds
 * three listeners, builds the objects that serve them and then starts accepting; stop() closes
 * those objects before it stops the hub. The API and web servers share one handler, so a request
 * to either port reaches the same WebApp. Binding is finished before serving begins, so a start()
 * that fails leaves no accept loop running.
 */
#include "devserver.hpp"

#include <fmt/format.h>

#include "control_server.hpp"
#include "http_server.hpp"
#include "listen.hpp"
#include "net/host_port.hpp"
#include "web_app.hpp"

namespace portwick::devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxWebBody = std::size_t{64} * 1024;

// Errors come back as they are; start() wraps them with the listener's name.
Result<tcp::acceptor> listenAt(const asio::any_io_executor& ex, const std::string& addr) {
  auto hp = net::splitHostPort(addr);
  if (!hp) return fail(hp.error());
  auto ip = resolveHost(hp->host);
  if (!ip) return fail(ip.error());
  return listenTCP(ex, *ip, static_cast<std::uint16_t>(std::stoul(hp->port)));
}

// An address as a client would dial it: a wildcard bind is reached through loopback.
std::string dialable(const tcp::endpoint& e) {
  // The port is kept: a wildcard bind on port 7000 reads as loopback on port 7000, in the same
  // address family.
  auto a = e.address();
  if (a.is_unspecified()) {
    a = a.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                  : asio::ip::address(asio::ip::address_v6::loopback());
  }
  return endpointText(tcp::endpoint(a, e.port()));
}

}  // namespace

DevServer::DevServer(const asio::any_io_executor& ex, Options opts, Log log)
    : hub_(ex, std::move(opts), std::move(log)) {}

DevServer::~DevServer() = default;

Result<void> DevServer::start() {
  const auto& o = hub_.options();
  auto publicIP = resolveHost(o.publicHost);
  if (!publicIP) return fail(publicIP.error());
  hub_.setPublicIP(*publicIP);

  // The acceptors stay local until all three are bound. If the web address fails, returning
  // destroys the control and API acceptors and frees their ports.
  auto control = listenAt(hub_.executor(), o.controlAddr);
  if (!control) return fail(Error::wrap("control", control.error()));
  auto api = listenAt(hub_.executor(), o.apiAddr);
  if (!api) return fail(Error::wrap("web API", api.error()));
  auto web = listenAt(hub_.executor(), o.webAddr);
  if (!web) return fail(Error::wrap("web app", web.error()));

  control_ = std::make_shared<ControlServer>(hub_, std::move(*control));
  app_ = std::make_shared<WebApp>(hub_);
  // The handler holds a share of the WebApp, so a request still being answered keeps it alive.
  HttpHandler handler = [app = app_](HttpRequest req,
                                     tcp::endpoint) -> asio::awaitable<HttpResponse> {
    co_return app->handle(req);
  };
  const HttpServerLimits limits{kMaxWebBody, o.maxConnections, o.visitorTimeout, o.headTimeout,
                                o.bodyTimeout};
  api_ = std::make_shared<HttpServer>(std::move(*api), limits, handler, hub_.log(), "web API");
  web_ = std::make_shared<HttpServer>(std::move(*web), limits, handler, hub_.log(), "web app");
  // Read from the bound sockets, not the options, so a configured port 0 shows the real port.
  endpoints_ = {control_->local(), api_->local(), web_->local()};
  app_->setAddresses("http://" + dialable(endpoints_.api), dialable(endpoints_.control));

  control_->start();
  api_->start(hub_.tasks());
  web_->start(hub_.tasks());
  hub_.log()("listening control {}", endpointText(endpoints_.control));
  hub_.log()("listening api {}", endpointText(endpoints_.api));
  hub_.log()("listening web {}", endpointText(endpoints_.web));
  hub_.log()("ready: public listeners on {}", o.publicHost);
  return {};
}

void DevServer::stop() {
  // The pointers are null until start() has bound everything, so stop() also works after a failed
  // start.
  if (control_) control_->close();
  if (api_) api_->close();
  if (web_) web_->close();
  hub_.stop();
}

}  // namespace portwick::devserver
