#include "http_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>

#include "common/tasks.hpp"
#include "common/would_wait.hpp"
#include "control_link.hpp"
#include "http/fields.hpp"
#include "http/status_text.hpp"

namespace portwick::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kReadBuffer = std::size_t{64} << 10;
}  // namespace

// A field that is present but empty gives the same result as a missing one.
std::string_view HttpResponse::value(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (portwick::http::equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

HttpResponse textResponse(unsigned status, std::string body, std::string_view contentType) {
  HttpResponse res;
  res.status = status;
  res.add("Content-Type", contentType);
  res.add("Cache-Control", "no-store");
  res.body = std::move(body);
  return res;
}

// The local endpoint is read from the acceptor once it has been moved in, which relies on
// acceptor_ being declared before local_. The copy stays readable after close().
HttpServer::HttpServer(tcp::acceptor acceptor, HttpServerLimits limits, HttpHandler handler,
                       const Log& log, std::string name)
    : acceptor_(std::move(acceptor)),
      local_(acceptor_.local_endpoint()),
      limits_(limits),
      handler_(std::move(handler)),
      log_(log),
      name_(std::move(name)) {}

// The loop keeps a reference to the group and spawns each connection into it, so the group must
// outlive the loop.
void HttpServer::start(TaskGroup& tasks) { tasks.spawn(acceptLoop(tasks)); }

void HttpServer::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // A connection whose head is in is left to finish its body and get its answer; serve() sees
    // closed_ afterwards and ends it. The others are closed, which aborts their pending read.
    if (it->second.headDone) {
      ++it;
    } else {
      it->first->close(ignored);
      it = waiting_.erase(it);
    }
  }
}

asio::awaitable<void> HttpServer::acceptLoop(TaskGroup& tasks) {
  // Holds the server alive while the coroutine is suspended, even if its owner lets go.
  auto self = shared_from_this();
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (closed_ || ec == asio::error::operation_aborted) break;
      log_("{}: accept failed: {}", name_, ec.message());
      continue;  // e.g. out of descriptors: the listener itself is fine
    }
    // At a limit of 512 with 512 open, the newcomer is served in place of the longest waiter. The
    // count may stand at 513 until the closed connection's coroutine ends.
    if (open_ >= limits_.maxConnections) {
      boost::system::error_code ignored;
      // Connections still sending a body are candidates too, since serve() removes its entry only
      // when the request is complete or has failed.
      const auto oldest = std::min_element(
          waiting_.begin(), waiting_.end(),
          [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
      if (oldest == waiting_.end()) {
        // Every connection is in the middle of a request: they end by themselves.
        if (!saturated_) {
          log_("{}: {} connections open, refusing more visitors", name_, open_);
          saturated_ = true;
        }
        socket.close(ignored);
        continue;
      }
      if (!saturated_) {
        log_("{}: {} connections open, closing those waiting longest for a request", name_,
             open_);
        saturated_ = true;
      }
      oldest->first->close(ignored);  // its task ends and leaves its place
      // Erased at once so that the next accept does not pick the same connection again. The later
      // erase in serve() then finds nothing, which is harmless.
      waiting_.erase(oldest);
    } else {
      saturated_ = false;
    }
    socket.set_option(tcp::no_delay(true));
    tasks.spawn(serve(std::move(socket)));
  }
}

namespace {

// A visitor's connection with a deadline for its current step. The deadline moves with
// every step at no cost; one timer per connection wakes when it may have passed (and at
// least every `granularity`, so a deadline moved earlier is seen that late at most),
// cancels the socket's operations if it has, and otherwise sleeps again.
struct Visitor : std::enable_shared_from_this<Visitor> {
  Visitor(tcp::socket s, std::chrono::milliseconds granularity)
      : socket(std::move(s)), timer(socket.get_executor()), granularity(granularity) {
    // A reply is first written without waiting (writeReply); asynchronous operations are
    // unaffected.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
  }

  // Needs an object already owned by a shared_ptr, because watch() takes a weak pointer to it; it
  // therefore cannot be called from the constructor.
  void startWatch() { watch(); }
  void stepWithin(std::chrono::milliseconds limit) { deadline = Clock::now() + limit; }
  void stepUntil(asio::steady_timer::clock_type::time_point until) { deadline = until; }
  // After a timeout, lets the connection's operations run again (for a last reply).
  void resume() { timedOut = false; }
  void stop() {
    // The flag is needed besides the cancel: a cancelled wait still runs its handler, which would
    // otherwise start the timer again.
    stopped = true;
    timer.cancel();
  }

  using Clock = asio::steady_timer::clock_type;
  tcp::socket socket;
  asio::steady_timer timer;
  std::chrono::milliseconds granularity;
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
  bool stopped = false;

 private:
  void watch() {
    // With a granularity of 2500 ms and a deadline 10 s ahead, the timer wakes at 2.5, 5, 7.5 and
    // 10 s. If the deadline has moved on by then, it just sleeps again.
    timer.expires_at(std::min(deadline, Clock::now() + granularity));
    // The weak pointer keeps a pending timer from prolonging the connection's life.
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || self->stopped) return;
      if (ec && ec != asio::error::operation_aborted) return;
      if (Clock::now() >= self->deadline) {
        // Set before the cancel because the aborted operation reports only operation_aborted; the
        // flag tells the coroutine that it was a timeout.
        self->timedOut = true;
        boost::system::error_code ignored;
        self->socket.cancel(ignored);
      }
      self->watch();
    });
  }
};

// The reply's head as it goes on the wire, with a Content-Length whenever a body follows.
std::string replyHead(const HttpResponse& res) {
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ");
  head.append(std::to_string(res.status));
  head.push_back(' ');
  const std::string_view phrase = portwick::http::reasonPhrase(static_cast<int>(res.status));
  head.append(phrase.empty() ? std::string_view("Status") : phrase);
  head.append("\r\n");
  for (const auto& [name, value] : res.fields) {
    head.append(name);
    head.append(": ");
    head.append(value);
    head.append("\r\n");
  }
  // A length already among the fields is kept, as for a relayed reply: a second one would make the
  // message's end ambiguous.
  if (!res.body.empty() && res.value("Content-Length").empty()) {
    head.append("Content-Length: ");
    head.append(std::to_string(res.body.size()));
    head.append("\r\n");
  }
  // HTTP/1.1 connections persist by default, so only the closing case has to be announced.
  if (!res.keepAlive) head.append("Connection: close\r\n");
  head.append("\r\n");
  return head;
}

// Writes `bytes` in steps, each within `limit`: a visitor that reads slowly but steadily
// gets all of it.
template <class Buffers>
asio::awaitable<boost::system::error_code> writeSteps(Visitor& v, const Buffers& bytes,
                                                     std::chrono::milliseconds limit) {
  beast::buffers_suffix<Buffers> rest(bytes);
  // What the socket takes at once costs one call and no turn of the loop.
  boost::system::error_code now;
  rest.consume(v.socket.write_some(rest, now));
  if (failedOutright(now)) co_return now;
  while (beast::buffer_bytes(rest) > 0) {
    v.stepWithin(limit);
    auto [ec, n] = co_await v.socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (v.timedOut) co_return beast::error::timeout;
    if (ec) co_return ec;
    rest.consume(n);
  }
  co_return boost::system::error_code{};
}

// Writes the reply in steps, each within `limit`.
asio::awaitable<boost::system::error_code> writeReply(Visitor& v, const HttpResponse& res,
                                                     std::chrono::milliseconds limit) {
  const std::string head = replyHead(res);
  const std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(res.body)};
  co_return co_await writeSteps(v, bytes, limit);
}

// Whether a request asks to hear "100 Continue" before it sends its body.
bool expectsContinue(const HttpRequest& req) {
  return req.version() >= 11 &&
         portwick::http::equalsIgnoreCase(req[http::field::expect], "100-continue");
}

}  // namespace

asio::awaitable<void> HttpServer::serve(tcp::socket socket) {
  auto self = shared_from_this();
  ++open_;
  struct Count {
    std::size_t& n;
    ~Count() { --n; }
  } count{open_};
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  // A head or body deadline moved earlier than the timer is seen within a quarter of its
  // bound.
  auto v = std::make_shared<Visitor>(
      std::move(socket), std::max(std::min(limits_.headTimeout, limits_.bodyTimeout) / 4,
                                  std::chrono::milliseconds(1)));
  v->stepWithin(std::min(limits_.timeout, limits_.headTimeout));
  v->startWatch();
  struct Stop {
    Visitor& v;
    ~Stop() { v.stop(); }
  } stop{*v};
  beast::flat_buffer buffer;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  while (!closed_) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits_.maxBody);
    parser.header_limit(kHeaderLimit);
    parser.eager(true);
    const auto waitingSince = Visitor::Clock::now();
    std::optional<Visitor::Clock::time_point> bodySince;  // when the head was in
    waiting_.emplace(&v->socket, Waiting{waitingSince});
    // Each step within the step limit; the head as a whole within its own, and so the body.
    auto nextStep = [&] {
      const auto step = Visitor::Clock::now() + limits_.timeout;
      v->stepUntil(std::min(
          step, bodySince ? *bodySince + limits_.bodyTimeout : waitingSince + limits_.headTimeout));
    };
    auto bodyTooSlow = [&] {
      return bodySince && Visitor::Clock::now() >= *bodySince + limits_.bodyTimeout;
    };
    boost::system::error_code rec;
    nextStep();
    for (;;) {
      if (buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), rec);
        buffer.consume(used);
        if (rec == http::error::need_more) rec = {};
        if (!bodySince && parser.is_header_done()) {
          bodySince = Visitor::Clock::now();
          if (auto w = waiting_.find(&v->socket); w != waiting_.end()) w->second.headDone = true;
          // A body within the bound is asked for at once (one over it failed the head
          // already, and gets its 413 below); the visitor need not wait for its own timer.
          if (!rec && !parser.is_done() && expectsContinue(parser.get())) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (co_await writeSteps(*v, asio::buffer(kContinue), limits_.timeout)) {
              rec = asio::error::connection_reset;  // gone: nothing to answer
              break;
            }
          }
          nextStep();
        }
        if (rec || parser.is_done()) break;
        if (used > 0) continue;
      }
      auto [e, n] = co_await v->socket.async_read_some(buffer.prepare(kReadBuffer), kTuple);
      buffer.commit(n);
      if (n > 0) {
        nextStep();
        continue;
      }
      if (v->timedOut) {
        rec = beast::error::timeout;
      } else if (e == asio::error::eof) {
        // The parser takes an end of stream only after some bytes: nothing had begun.
        if (parser.got_some()) parser.put_eof(rec);
        if (!rec) rec = http::error::end_of_stream;
      } else {
        rec = e;
      }
      break;
    }
    waiting_.erase(&v->socket);
    if (rec) {
      std::optional<HttpResponse> refusal;
      if (rec == http::error::body_limit) {
        log_("{}: {}: request body over {} bytes, connection closed", name_, endpointText(peer),
             limits_.maxBody);
        refusal = textResponse(413, "request body too large\n");
      } else if (rec == http::error::header_limit) {
        log_("{}: {}: request head over {} bytes, connection closed", name_, endpointText(peer),
             kHeaderLimit);
        refusal = textResponse(431, "request header fields too large\n");
      } else if (rec == beast::error::timeout && bodyTooSlow()) {
        log_("{}: {}: request body took over {} ms, connection closed", name_, endpointText(peer),
             limits_.bodyTimeout.count());
        refusal = textResponse(408, "request body too slow\n");
        v->resume();
      } else if (rec == beast::error::timeout) {
        if (parser.got_some()) {
          log_("{}: {}: request too slow, connection closed", name_, endpointText(peer));
        }
      } else if (rec != http::error::end_of_stream && rec != asio::error::eof &&
                 rec != asio::error::operation_aborted && rec != asio::error::connection_reset &&
                 rec != http::error::partial_message) {
        log_("{}: {}: bad request ({}), connection closed", name_, endpointText(peer),
             rec.message());
        refusal = textResponse(400, "bad request: " + rec.message() + "\n");
      }
      if (refusal && v->socket.is_open()) {
        refusal->keepAlive = false;
        (void)co_await writeReply(*v, *refusal, limits_.timeout);
      }
      break;
    }
    HttpRequest req = parser.release();
    const bool keepAlive = req.keep_alive();
    // The handler bounds its own wait; the reply's steps start when it is written.
    v->stepUntil(Visitor::Clock::time_point::max());
    HttpResponse res = co_await handler_(std::move(req), peer);
    res.keepAlive = keepAlive && !closed_;
    if (auto wec = co_await writeReply(*v, res, limits_.timeout)) {
      log_("{}: {}: reply not delivered ({}), connection closed", name_, endpointText(peer),
           wec.message());
      break;
    }
    if (!res.keepAlive) break;
  }
  v->socket.shutdown(tcp::socket::shutdown_send, ec);
  v->socket.close(ec);
}

}  // namespace portwick::devserver
