#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/headers.hpp"

namespace portwick::http {

// One request as the loopback server hands it to its handler (the body is never read).
struct ServerRequest {
  std::string method;
  std::string target;  // as sent: "/callback?state=..."
  std::string host;    // the Host field as sent; empty without one
  std::string cookie;  // the Cookie fields as sent, joined with "; "; empty without one
};

// The handler's answer. `then` runs once the answer has been written (or failed to be).
struct ServerAnswer {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::function<void()> then;
};

using RequestHandler = std::function<ServerAnswer(const ServerRequest&)>;

// An answer that no cache keeps and no browser second-guesses: `body` as `contentType`.
ServerAnswer plainAnswer(unsigned status, std::string contentType, std::string body);
// A short answer in words: `text` and a line feed, as plain text.
ServerAnswer textAnswer(unsigned status, std::string_view text);

// What the server's peers may hold of it. A zero duration or count sets no bound.
struct ServerLimits {
  // A request head, counted from the connection's start or, on a kept-alive connection,
  // from the request's first byte.
  std::chrono::milliseconds readHeader{0};
  std::size_t maxHeaderBytes = std::size_t{1} << 20;  // a request head; 431 beyond it
  std::chrono::milliseconds idle{0};   // a kept-alive connection waiting for its next request
  std::chrono::milliseconds write{0};  // writing one answer
  // Connections at once: a new one beyond it takes the place of the one that has waited
  // longest for a request (or its head), or is closed when every one is being answered.
  std::size_t maxConnections = 0;
  // Answer bytes being written, all connections together: an answer beyond it is replaced
  // by a short 503.
  std::size_t maxQueuedBytes = 0;
};

// A minimal HTTP/1.1 server on one listener, for local use (the login callback, the
// inspector), within its ServerLimits. A request that comes with a body gets its answer
// and then the connection is closed, since the body is not read. Runs on the listener's
// executor; use it from that executor's thread only.
class LoopbackServer {
 public:
  // `onServeError` hears of an accept failure that ends serving (not of one that shutdown
  // causes). The listener must be listening already.
  LoopbackServer(boost::asio::ip::tcp::acceptor listener, RequestHandler handler,
                 ServerLimits limits, std::function<void(Error)> onServeError);
  // Only the read-header limit: the login callback's short-lived server.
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
  // Of those, the ones whose answer waits for a peer that does not read it.
  std::size_t stalledConnections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Where a LoopbackServer at `address` would listen (host:port; the host an IP address or
// "localhost", 127.0.0.1 when empty; the port 0 to 65535), without listening. Fails with
// why it is no such address: the host:port split's error, "the host must be an IP address
// or localhost" or "invalid port".
Result<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view address);

// Where a loopback server listens: `address`, or, while its port is taken, one of the
// `alternatives` ports after it (what a variable's "1" asks for: the first free of ten).
struct ListenAddress {
  std::string address;
  unsigned alternatives = 0;

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// Listens on `address` (as parseListenAddress reads it) for a LoopbackServer, or, while
// its port is taken, on one of the `alternatives` ports after it; `what` names the server
// in failures: "<what> address A: ..." for an address that is not one, "<what>: listen tcp
// A: <system text>".
Result<boost::asio::ip::tcp::acceptor> listenAt(const boost::asio::any_io_executor& ex,
                                                const std::string& address, std::string_view what,
                                                unsigned alternatives = 0);

// Whether a request's Host field names a listener at `port` through an IP address or
// "localhost": a name that a web page could point at this machine (DNS rebinding) is
// neither.
bool hostNamesListener(std::string_view host, std::string_view port);

}  // namespace portwick::http
