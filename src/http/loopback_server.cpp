#include "http/loopback_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <set>

#include "common/tasks.hpp"
#include "common/would_wait.hpp"
#include "http/fields.hpp"
#include "net/host_port.hpp"

namespace portwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = asio::steady_timer::clock_type;

struct Conn {
  enum class Phase { kWaiting, kHead, kAnswering };

  explicit Conn(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {
    // Answers are first written without waiting (asynchronous operations are unaffected).
    error_code ignored;
    socket.non_blocking(true, ignored);
  }

  tcp::socket socket;
  asio::steady_timer deadline;  // bounds the step in progress
  std::uint64_t armed = 0;      // the step that the deadline bounds; 0: none
  std::uint64_t steps = 0;
  Phase phase = Phase::kHead;
  Clock::time_point since;  // the phase's start
  bool waiting = false;     // for the first byte of a request: nothing is in progress
  // An answer is being written and the socket has not taken all of it: the peer is not
  // reading what it asked for.
  bool stalled = false;
  Clock::time_point stalledSince;
};

// Accept failures that pass (descriptors or memory short for a moment, a peer that gave
// up): serving goes on after a pause.
bool passing(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

// Parse faults of a request head, as opposed to the connection ending or timing out.
bool malformed(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more;
}

// Enters `phase`; when `limit` is set, the connection is dropped unless the phase ends
// (or another begins) within it.
void enter(const std::shared_ptr<Conn>& c, Conn::Phase phase, std::chrono::milliseconds limit) {
  c->phase = phase;
  c->since = Clock::now();
  const std::uint64_t step = ++c->steps;
  if (limit.count() <= 0) {
    c->armed = 0;
    return;
  }
  c->armed = step;
  c->deadline.expires_after(limit);
  c->deadline.async_wait([weak = std::weak_ptr<Conn>(c), step](error_code ec) {
    auto conn = weak.lock();
    if (ec || !conn || conn->armed != step) return;
    // The step took too long: drop the connection. Cancelling first ends a pending write
    // everywhere (a close alone leaves it waiting under wine).
    error_code ignored;
    conn->socket.cancel(ignored);
    conn->socket.close(ignored);
  });
}

void disarm(Conn& c) {
  c.armed = 0;
  c.deadline.cancel();
}

}  // namespace

struct LoopbackServer::State {
  State(tcp::acceptor l, RequestHandler h, ServerLimits lim, std::function<void(Error)> onError)
      : listener(std::move(l)),
        handler(std::move(h)),
        limits(lim),
        onServeError(std::move(onError)),
        pause(listener.get_executor()),
        drained(listener.get_executor()) {}

  void taskEnded() {
    --tasks;
    drained.cancel();
  }

  // Makes room for one more connection when the bound is reached. The first to go is a
  // connection whose answer waits unread (the one that has waited longest), since a peer
  // that asks and never reads would otherwise hold its place until the write limit;
  // then the connection that has waited longest for a request (or its head). False when
  // every connection is being answered to a peer that reads.
  bool makeRoom() {
    if (limits.maxConnections == 0 || conns.size() < limits.maxConnections) return true;
    std::shared_ptr<Conn> oldest;
    std::shared_ptr<Conn> unread;
    for (const auto& c : conns) {
      if (!c->socket.is_open()) continue;
      if (c->stalled) {
        if (!unread || c->stalledSince < unread->stalledSince) unread = c;
        continue;
      }
      if (c->phase == Conn::Phase::kAnswering) continue;
      if (!oldest || c->since < oldest->since) oldest = c;
    }
    if (unread) oldest = unread;
    if (!oldest) return false;
    error_code ignored;
    oldest->socket.close(ignored);
    // Its task ends soon; the count falls then, and the bound is exceeded by one meanwhile.
    return true;
  }

  tcp::acceptor listener;
  RequestHandler handler;
  ServerLimits limits;
  std::function<void(Error)> onServeError;
  asio::steady_timer pause;    // between accept attempts after a passing failure
  asio::steady_timer drained;  // woken whenever a task ends
  std::set<std::shared_ptr<Conn>> conns;
  std::size_t tasks = 0;   // the accept loop and the connections still running
  std::size_t queued = 0;  // answer bytes being written
  bool stopping = false;
};

namespace {

using State = LoopbackServer::State;

asio::awaitable<void> writeFailure(Conn& c, std::string_view status) {
  const std::string text = fmt::format(
      "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0}",
      status);
  co_await asio::async_write(c.socket, asio::buffer(text), kTuple);
}

std::string cookies(const bhttp::request<bhttp::empty_body>& head) {
  std::string out;
  const auto [from, to] = head.equal_range(bhttp::field::cookie);
  for (auto f = from; f != to; ++f) {
    if (!out.empty()) out += "; ";
    out.append(f->value().data(), f->value().size());
  }
  return out;
}

asio::awaitable<void> serveConnection(std::shared_ptr<State> st, std::shared_ptr<Conn> c) {
  const ServerLimits& limits = st->limits;
  beast::flat_buffer buffer;
  // The first request's head is timed from the connection's start, later ones from their
  // first byte; the wait between them has a limit of its own.
  enter(c, Conn::Phase::kHead, limits.readHeader);
  for (bool first = true;; first = false) {
    if (buffer.size() == 0) {
      if (!first) enter(c, Conn::Phase::kWaiting, limits.idle);
      c->waiting = true;
      auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_read, kTuple);
      c->waiting = false;
      if (ec || st->stopping || !c->socket.is_open()) break;
    }
    if (!first) enter(c, Conn::Phase::kHead, limits.readHeader);

    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    auto [ec, headBytes] = co_await bhttp::async_read_header(c->socket, buffer, parser, kTuple);
    (void)headBytes;
    disarm(*c);
    if (ec) {
      c->phase = Conn::Phase::kAnswering;
      if (ec == bhttp::error::header_limit) {
        co_await writeFailure(*c, "431 Request Header Fields Too Large");
      } else if (malformed(ec)) {
        co_await writeFailure(*c, "400 Bad Request");
      }
      break;
    }

    enter(c, Conn::Phase::kAnswering, limits.write);
    const auto& head = parser.get();
    ServerAnswer answer =
        st->handler(ServerRequest{std::string(head.method_string()), std::string(head.target()),
                                  std::string(head[bhttp::field::host]), cookies(head)});
    if (limits.maxQueuedBytes > 0 && answer.body.size() > limits.maxQueuedBytes - st->queued) {
      answer.status = 503;
      answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}};
      answer.body = "busy: try again\n";
    }
    bhttp::response<bhttp::string_body> res;
    res.version(head.version());
    res.result(answer.status);
    for (const auto& h : answer.headers) res.insert(h.name, h.value);
    res.body() = std::move(answer.body);
    // An unread body would be taken for the next request: such a connection ends here.
    const bool keepAlive = parser.keep_alive() && parser.is_done() && !st->stopping;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    const std::size_t charged = res.body().size();
    st->queued += charged;
    bhttp::response_serializer<bhttp::string_body> sr(res);
    // What the socket takes at once is written without waiting; an answer that it does not
    // take whole waits for a peer that reads, and marks the connection as the first to go.
    error_code wec;
    const bool headOnly = head.method() == bhttp::verb::head;
    if (headOnly) {
      bhttp::write_header(c->socket, sr, wec);
    } else {
      bhttp::write(c->socket, sr, wec);
    }
    if (wec && !failedOutright(wec)) {
      c->stalled = true;
      c->stalledSince = Clock::now();
      auto [rest, written] = headOnly ? co_await bhttp::async_write_header(c->socket, sr, kTuple)
                                      : co_await bhttp::async_write(c->socket, sr, kTuple);
      (void)written;
      wec = rest;
      c->stalled = false;
    }
    st->queued -= charged;
    disarm(*c);
    if (answer.then) answer.then();
    if (wec || !keepAlive || st->stopping) break;
  }
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->socket.close(ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await st->listener.async_accept(kTuple);
    if (st->stopping) break;
    if (ec) {
      if (!passing(ec)) {
        error_code ignored;
        const auto at = st->listener.local_endpoint(ignored);
        st->onServeError(Error(fmt::format("accept tcp {}:{}: {}", at.address().to_string(),
                                           at.port(), ec.message())));
        break;
      }
      backoff = std::min<std::chrono::milliseconds>(
          backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2,
          std::chrono::seconds(1));
      st->pause.expires_after(backoff);
      co_await st->pause.async_wait(kTuple);
      if (st->stopping) break;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (!st->makeRoom()) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto c = std::make_shared<Conn>(std::move(socket));
    st->conns.insert(c);
    ++st->tasks;
    asio::co_spawn(st->listener.get_executor(), serveConnection(st, c),
                   [st, c](const std::exception_ptr& e) {
                     error_code ignored;
                     c->socket.close(ignored);
                     disarm(*c);
                     st->conns.erase(c);
                     st->taskEnded();
                     if (auto what = describeTaskFailure(e); !what.empty()) reportTaskFailure(what);
                   });
  }
}

}  // namespace

LoopbackServer::LoopbackServer(tcp::acceptor listener, RequestHandler handler, ServerLimits limits,
                               std::function<void(Error)> onServeError)
    : state_(std::make_shared<State>(std::move(listener), std::move(handler), limits,
                                     std::move(onServeError))) {}

LoopbackServer::LoopbackServer(tcp::acceptor listener, RequestHandler handler,
                               std::chrono::milliseconds readHeaderLimit,
                               std::function<void(Error)> onServeError)
    : LoopbackServer(std::move(listener), std::move(handler),
                     ServerLimits{.readHeader = readHeaderLimit}, std::move(onServeError)) {}

LoopbackServer::~LoopbackServer() {
  // Normally shut down already; otherwise nothing may outlive the server's owner.
  state_->stopping = true;
  error_code ignored;
  state_->listener.close(ignored);
  state_->pause.cancel();
  for (const auto& c : state_->conns) c->socket.close(ignored);
}

void LoopbackServer::start() {
  ++state_->tasks;
  asio::co_spawn(state_->listener.get_executor(), acceptLoop(state_),
                 [st = state_](const std::exception_ptr& e) {
                   st->taskEnded();
                   if (auto what = describeTaskFailure(e); !what.empty()) reportTaskFailure(what);
                 });
}

asio::awaitable<void> LoopbackServer::shutdown() {
  std::shared_ptr<State> st = state_;
  if (!st->stopping) {
    st->stopping = true;
    error_code ignored;
    st->listener.close(ignored);
    st->pause.cancel();
    for (const auto& c : st->conns) {
      if (c->waiting) c->socket.close(ignored);
    }
  }
  while (st->tasks > 0) {
    st->drained.expires_at(asio::steady_timer::time_point::max());
    co_await st->drained.async_wait(kTuple);
  }
}

std::size_t LoopbackServer::connections() const { return state_->conns.size(); }

std::size_t LoopbackServer::stalledConnections() const {
  return static_cast<std::size_t>(std::count_if(state_->conns.begin(), state_->conns.end(),
                                                [](const auto& c) { return c->stalled; }));
}

Result<tcp::endpoint> parseListenAddress(std::string_view address) {
  auto hp = net::splitHostPort(address);
  if (!hp) return fail(std::move(hp).error());
  error_code ec;
  const std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  const auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return fail("the host must be an IP address or localhost");
  unsigned port = 0;
  const auto [end, perr] =
      std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (perr != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535) {
    return fail("invalid port");
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

Result<tcp::acceptor> listenAt(const asio::any_io_executor& ex, const std::string& address,
                               std::string_view what, unsigned alternatives) {
  auto first = parseListenAddress(address);
  if (!first) return fail(fmt::format("{} address {}: {}", what, address, first.error()));
  const asio::ip::address ip = first->address();
  const unsigned port = first->port();
  error_code ec;
  for (unsigned tried = 0;; ++tried) {
    tcp::acceptor listener(ex);
    const tcp::endpoint at(ip, static_cast<unsigned short>(port + tried));
    ec.clear();
    listener.open(at.protocol(), ec);
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(at, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return listener;
    // Windows answers a port that another socket holds with "access denied" as often as
    // with "in use".
    const bool taken = ec == asio::error::address_in_use || ec == asio::error::access_denied;
    if (!taken || tried >= alternatives || port == 0 || port + tried >= 65535) {
      return fail(fmt::format("{}: listen tcp {}: {}", what, address, ec.message()));
    }
  }
}

ServerAnswer plainAnswer(unsigned status, std::string contentType, std::string body) {
  ServerAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", std::move(contentType)},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"}};
  a.body = std::move(body);
  return a;
}

ServerAnswer textAnswer(unsigned status, std::string_view text) {
  return plainAnswer(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

bool hostNamesListener(std::string_view host, std::string_view port) {
  auto hp = net::splitHostPort(host);
  if (!hp || hp->port != port) return false;
  if (equalsIgnoreCase(hp->host, "localhost")) return true;
  error_code ec;
  (void)asio::ip::make_address(hp->host, ec);
  return !ec;
}

}  // namespace portwick::http
