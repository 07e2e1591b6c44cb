#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "http/client.hpp"

namespace portwick::account {

// One request as the loopback server hands it to its handler (the body is never read).
struct ServerRequest {
  std::string method;
  std::string target;  // as sent: "/callback?state=..."
  std::string host;    // the Host field as sent; empty without one
};

// The handler's answer. `then` runs once the answer has been written (or failed to be).
struct ServerAnswer {
  unsigned status = 200;
  http::Headers headers;
  std::string body;
  std::function<void()> then;
};

using RequestHandler = std::function<ServerAnswer(const ServerRequest&)>;

// A minimal HTTP/1.1 server on one listener, for short-lived local use (the login
// callback). Each request's head must arrive within the read-header limit, counted from
// the connection's start or, on a kept-alive connection, from the first byte of the
// request; nothing else is timed. A request that comes with a body gets its answer and
// then the connection is closed, since the body is not read. Runs on the listener's
// executor; use it from that executor's thread only.
class LoopbackServer {
 public:
  // `onServeError` hears of an accept failure that ends serving (not of one that shutdown
  // causes). The listener must be listening already.
  LoopbackServer(boost::asio::ip::tcp::acceptor listener, RequestHandler handler,
                 std::chrono::milliseconds readHeaderLimit,
                 std::function<void(Error)> onServeError);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts serving in a task of its own.
  void start();

  // Graceful shutdown: stops accepting, closes connections that wait for a request, and
  // waits, without a time limit, until requests in progress have been answered and every
  // connection is closed.
  boost::asio::awaitable<void> shutdown();

  // Connections open now.
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace portwick::account
