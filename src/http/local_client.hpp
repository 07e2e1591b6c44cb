#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/byte_budget.hpp"
#include "common/result.hpp"
#include "http/local_exchange.hpp"
#include "http/upstream.hpp"

// The keep-alive HTTP/1.1 client that forwarded requests use: HTTP to one local service
// over TCP, TLS or a unix-domain socket; no redirects or proxies. Heads are written as given
// and bodies go to and come from the socket without intermediate copies.
namespace portwick::http {

struct LocalClientOptions {
  // The whole exchange: connect, send, response head and body.
  std::chrono::milliseconds timeout{30000};
  // The most body bytes (decoded) of one response; beyond it the exchange fails with
  // "response body exceeds <n>".
  std::size_t maxBodyBytes = std::size_t{256} << 20;
  // Idle keep-alive connections kept for reuse. 0: every connection an exchange gives
  // back, so that the pool follows the requests in flight and a crowd of them costs no
  // connection set-up once it has been seen, up to half the process's open-file limit
  // (never fewer than 128); the idle limit below closes what a smaller crowd leaves over.
  std::size_t maxIdleConnections = 0;
  // An idle connection is closed after this: shorter than common servers' own keep-alive
  // time (2 s and more), so that the service rarely closes one just as a request goes out.
  std::chrono::milliseconds idleLimit{1500};
  // TCP keep-alive idle time and probe interval of each connection.
  std::chrono::seconds keepAlive{15};
  // When set, response body bytes count in `budget` while their exchange lasts, and an
  // exchange reads more of its body only while the budget holds at most `budgetLimit`
  // (the service's TCP window holds the rest). The exchange that began receiving first
  // reads on regardless when nothing held is waiting for the peer to drain it, so bodies
  // in progress never stall one another for good. Time spent waiting does not count
  // against `timeout`: no exchange fails for it.
  std::shared_ptr<ByteBudget> budget;
  std::size_t budgetLimit = 0;
};

// Exchanges requests with the service at `addr` (host:port), or at an upstream of any kind
// but a folder, over a pool of keep-alive connections. Use it from one thread: the awaiting
// coroutines' executor. A request that finds a kept-alive connection closed by the service before
// any byte of its response arrived is sent again, once, on a new connection, when that cannot make
// the service act twice: its method is idempotent, or none of it was written. Every request first
// checks that the connection it takes is as it was left: not closed by the service, and with no
// byte waiting that nobody asked for (such a connection is closed instead).
class LocalClient {
 public:
  explicit LocalClient(std::string addr, LocalClientOptions options = {});
  // An HTTPS service is verified as `upstream.trust` says, its host named to it; a unix
  // socket is reached at its path (where the system has them: elsewhere every exchange
  // fails, "dial unix PATH: unix sockets are not supported on this system").
  explicit LocalClient(Upstream upstream, LocalClientOptions options = {});
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  // Sends `request` and reads the response whole. Fails with the cause alone (the caller
  // names the request): the connect error ("dial tcp ...", "dial unix PATH: ...", "TLS
  // handshake: ..."), "time limit of 30s exceeded while awaiting the
  // response head" (or "... while reading the response body"), a malformed response, a
  // body that breaks off, a body over the bound. With `sink`, the body goes there as it
  // arrives rather than into the response (see ResponseSink).
  boost::asio::awaitable<Result<LocalResponse>> exchange(LocalRequest request,
                                                         ResponseSink* sink = nullptr);

  // Connections kept for reuse now.
  std::size_t idleConnections() const;

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace portwick::http
