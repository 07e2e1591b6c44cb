#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "common/result.hpp"
#include "hub.hpp"
#include "log.hpp"
#include "options.hpp"

namespace portwick::devserver {

class ControlServer;
class HttpServer;
class WebApp;

// The addresses the server actually listens on (ports chosen by the system included).
struct Endpoints {
  boost::asio::ip::tcp::endpoint control;
  boost::asio::ip::tcp::endpoint api;
  boost::asio::ip::tcp::endpoint web;
};

// The whole development server on one executor: the control port, the web API and the web
// app, and the public side of every tunnel. Runs on one thread; call everything but the
// constructor and start() on that thread.
class DevServer {
 public:
  DevServer(const boost::asio::any_io_executor& ex, Options opts, Log log = Log());
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds the three listeners, logs "listening <name> <host:port>" for each and starts
  // serving. Fails when an address cannot be resolved or bound.
  Result<void> start();
  const Endpoints& endpoints() const { return endpoints_; }

  // Closes every listener, tunnel and connection; the executor's run() then returns.
  void stop();

  Hub& hub() { return hub_; }

 private:
  Hub hub_;
  Endpoints endpoints_;
  std::shared_ptr<ControlServer> control_;
  std::shared_ptr<WebApp> app_;
  std::shared_ptr<HttpServer> api_;
  std::shared_ptr<HttpServer> web_;
};

}  // namespace portwick::devserver
