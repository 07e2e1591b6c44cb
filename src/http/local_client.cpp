#include "http/local_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/time_limit.hpp"
#include "http/limit_text.hpp"
#include "http/local_connection.hpp"
#include "net/dial.hpp"
#include "platform/process.hpp"
#include "net/host_port.hpp"

namespace portwick::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = LocalConnection::Clock;

namespace {

// The most idle connections kept when the options leave it to demand: half the descriptors
// the process may hold (the rest for connections in use, the control connection and the
// pages it serves), never fewer than 128.
std::size_t keptBound(std::size_t configured) {
  if (configured > 0) return configured;
  constexpr std::size_t kAtLeast = 128;
  const std::optional<std::size_t> limit = platform::openFileLimit();
  if (!limit) return std::numeric_limits<std::size_t>::max();
  return std::max(kAtLeast, *limit / 2);
}

// A connection to a service on a unix-domain socket at `path`.
asio::awaitable<Result<LocalStream>> dialUnix(std::string path) {
  if constexpr (!kUnixSockets) {
    co_return fail(
        fmt::format("dial unix {}: unix sockets are not supported on this system", path));
  } else {
    UnixSocket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(typename UnixSocket::endpoint_type(path),
                                              asio::as_tuple(asio::use_awaitable));
    // A system whose sockets lack the family (Windows before 10, some emulations) says so
    // in a code of its own.
    if (ec == asio::error::address_family_not_supported) {
      co_return fail(
          fmt::format("dial unix {}: unix sockets are not supported on this system", path));
    }
    if (ec) co_return fail(fmt::format("dial unix {}: {}", path, ec.message()));
    co_return LocalStream::unix(std::move(socket));
  }
}

// TLS on a connection to `address` (host:port), its certificate checked for the host.
asio::awaitable<Result<LocalStream>> startTLS(asio::ip::tcp::socket socket,
                                              std::shared_ptr<asio::ssl::context> context,
                                              std::string address) {
  auto session = net::TLSSocket::make(std::move(socket), std::move(context));
  if (!session) co_return fail(std::move(session).error());
  auto split = net::splitHostPort(address);
  std::string host = split ? split->host : address;
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto shaken = co_await session->handshake(host);
  if (!shaken) co_return fail(std::move(shaken).error());
  co_return LocalStream(std::move(*session));
}

Upstream plainHTTP(std::string addr) {
  Upstream u;
  u.address = std::move(addr);
  return u;
}

}  // namespace

struct LocalClient::Pool : std::enable_shared_from_this<LocalClient::Pool> {
  Pool(Upstream u, LocalClientOptions o)
      : upstream(std::move(u)),
        addr(upstream.address),
        options(std::move(o)),
        maxIdle(keptBound(options.maxIdleConnections)) {}

  // A new connection to the service, by `deadline`.
  asio::awaitable<Result<LocalStream>> connect(Clock::time_point deadline) {
    const auto left = [&] { return std::max(deadline - Clock::now(), Clock::duration::zero()); };
    if (upstream.kind == UpstreamKind::Unix) {
      auto dialed = co_await withinTimeLimit(dialUnix(addr), left());
      if (!dialed) co_return fail(fmt::format("dial unix {}: i/o timeout", addr));
      co_return std::move(*dialed);
    }
    if (upstream.kind == UpstreamKind::Folder) co_return fail("a folder is not a service");
    auto dialed = co_await net::dialTCP(
        addr, options.keepAlive, std::chrono::duration_cast<std::chrono::milliseconds>(left()));
    if (!dialed) co_return fail(std::move(dialed).error());
    if (upstream.kind == UpstreamKind::HTTP) co_return LocalStream(std::move(*dialed));
    if (!tls) {
      auto context = net::tlsClientContext(upstream.trust);
      if (!context) co_return fail(std::move(context).error());
      tls = std::move(*context);
    }
    auto secured = co_await withinTimeLimit(startTLS(std::move(*dialed), tls, addr), left());
    if (!secured) co_return fail("TLS handshake: i/o timeout");
    co_return std::move(*secured);
  }

  // A kept connection for the next request, none when there is none fit for it. Only one
  // that is still as it was left goes out: bytes that arrived while it was idle (a second
  // answer, more body than the framing said) would be read as this request's answer, and
  // one that the service closed would cost a retry.
  std::shared_ptr<LocalConnection> take() {
    const auto now = Clock::now();
    while (!idle.empty()) {
      std::shared_ptr<LocalConnection> c = std::move(idle.back());
      idle.pop_back();
      if (now - c->idleSince >= options.idleLimit) {
        idle.clear();  // the others have waited longer still
        break;
      }
      if (c->stillOpen()) return c;
    }
    return nullptr;
  }

  // Keeps `c` for a later request, while there is room.
  void keep(std::shared_ptr<LocalConnection> c) {
    if (idle.size() >= maxIdle) return;
    c->idleSince = Clock::now();
    idle.push_back(std::move(c));
    if (!sweeping) sweepAt(idle.front()->idleSince + options.idleLimit);
  }

  Upstream upstream;
  std::string addr;
  LocalClientOptions options;
  std::size_t maxIdle;
  std::shared_ptr<asio::ssl::context> tls;             // made at the first connection over TLS
  std::vector<std::shared_ptr<LocalConnection>> idle;  // the most recently used last
  // Exchanges receiving a body, by the order in which they began: the first reads on
  // when the budget is spent and nothing is left to drain.
  std::set<std::uint64_t> receiving;
  std::uint64_t nextExchange = 0;

 private:
  // Closes the connections idle for longer than the limit at `when`, and so on while any
  // are kept: one timer for the pool, set only while it holds connections.
  void sweepAt(Clock::time_point when) {
    if (!sweeper) sweeper.emplace(idle.front()->socket.get_executor());
    sweeping = true;
    sweeper->expires_at(when);
    sweeper->async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sweeping = false;
      if (ec) return;
      const auto now = Clock::now();
      auto& idle = self->idle;
      auto fresh = std::find_if(idle.begin(), idle.end(), [&](const auto& c) {
        return now - c->idleSince < self->options.idleLimit;
      });
      idle.erase(idle.begin(), fresh);
      if (!idle.empty()) self->sweepAt(idle.front()->idleSince + self->options.idleLimit);
    });
  }

  std::optional<asio::steady_timer> sweeper;
  bool sweeping = false;  // a wait of the sweeper is pending
};

LocalClient::LocalClient(std::string addr, LocalClientOptions options)
    : LocalClient(plainHTTP(std::move(addr)), std::move(options)) {}

LocalClient::LocalClient(Upstream upstream, LocalClientOptions options)
    : pool_(std::make_shared<Pool>(std::move(upstream), std::move(options))) {}

LocalClient::~LocalClient() = default;

std::size_t LocalClient::idleConnections() const { return pool_->idle.size(); }

asio::awaitable<Result<LocalResponse>> LocalClient::exchange(LocalRequest request,
                                                             ResponseSink* sink) {
  // Shared with the pool's owner: an exchange may end after the client is gone.
  const std::shared_ptr<Pool> pool = pool_;
  const LocalClientOptions& o = pool->options;
  const auto deadline = Clock::now() + o.timeout;
  BodyShare share(o.budget.get(), o.budgetLimit, pool->receiving, pool->nextExchange++);
  for (bool retried = false;; retried = true) {
    std::shared_ptr<LocalConnection> c = retried ? nullptr : pool->take();
    const bool reused = c != nullptr;
    if (!reused) {
      auto dialed = co_await pool->connect(deadline);
      if (!dialed) {
        if (Clock::now() >= deadline) co_return fail(timeLimitText(o.timeout, false));
        co_return fail(std::move(dialed).error());
      }
      c = std::make_shared<LocalConnection>(std::move(*dialed));
    }
    c->arm(deadline);
    ExchangeAttempt a =
        co_await attemptExchange(*c, request, o.timeout, o.maxBodyBytes, share, sink);
    c->disarm();
    // Closed by the service while idle: sent again where that cannot make it act twice.
    if (!a.result && reused && (a.unsent || (a.untouched && request.idempotent))) continue;
    if (a.result && a.reusable) pool->keep(std::move(c));
    co_return std::move(a.result);
  }
}

}  // namespace portwick::http
