#include "http/local_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <optional>
#include <set>

#include "common/text.hpp"
#include "http/fields.hpp"
#include "http/gzip.hpp"
#include "http/limit_text.hpp"
#include "net/dial.hpp"

namespace portwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = asio::steady_timer::clock_type;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A response head larger than this is refused.
constexpr std::uint32_t kMaxHeadBytes = std::uint32_t{1} << 20;
// Bytes asked of the socket per read while a head or a framed body arrives.
constexpr std::size_t kReadSize = std::size_t{64} << 10;
// A body of known length counted in a budget is read in steps of this size.
constexpr std::size_t kBudgetStep = std::size_t{1} << 20;

bool isInterim(int status) { return status >= 100 && status < 200 && status != 101; }

}  // namespace

// --- request head ------------------------------------------------------------------------

RequestHead::RequestHead(std::string_view method, std::string_view target) {
  text_.reserve(256 + target.size());
  text_.append(method);
  text_.push_back(' ');
  text_.append(target);
  text_.append(" HTTP/1.1\r\n");
}

Result<void> RequestHead::add(std::string_view name, std::string_view value) {
  if (!isToken(name)) return fail(fmt::format("invalid header field name {}", quote(name)));
  if (!isValidFieldValue(value)) {
    return fail(fmt::format("invalid header field value for {}", quote(name)));
  }
  addTrusted(name, value);
  return {};
}

void RequestHead::addTrusted(std::string_view name, std::string_view value) {
  value = trimSpace(value);
  text_.append(name);
  text_.push_back(':');
  if (!value.empty()) {
    text_.push_back(' ');
    text_.append(value);
  }
  text_.append("\r\n");
}

std::string RequestHead::finish(std::optional<std::size_t> contentLength) && {
  if (contentLength) {
    text_.append("Content-Length: ");
    text_.append(fmt::format_int(*contentLength).c_str());
    text_.append("\r\n");
  }
  text_.append("\r\n");
  return std::move(text_);
}

// --- connections -------------------------------------------------------------------------

struct LocalClient::Connection : std::enable_shared_from_this<LocalClient::Connection> {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {
    // Asynchronous operations are unaffected; the one synchronous call, the check of an
    // idle connection, must not wait.
    error_code ignored;
    socket.non_blocking(true, ignored);
  }

  // Whether the connection, idle since its last exchange, is still as it was left: the
  // service has neither closed it, nor broken it, nor sent anything unasked on it.
  bool stillOpen() {
    char byte = 0;
    error_code ec;
    const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return n == 0 && ec == asio::error::would_block;
  }

  // Bounds the exchange about to start: at `until` its socket operations are cancelled
  // and `timedOut` tells why. The timer is set only when none is pending: an exchange
  // that ends in time leaves it to wake once, later, and find nothing to do.
  void arm(Clock::time_point until) {
    timedOut = false;
    deadline = until;
    active = true;
    if (!watching) watch();
  }
  void disarm() { active = false; }

  tcp::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  Clock::time_point deadline;
  Clock::time_point idleSince;  // while in the pool
  bool active = false;    // an exchange is in progress
  bool watching = false;  // a wait of the timer is pending
  bool timedOut = false;

 private:
  void watch() {
    watching = true;
    timer.expires_at(deadline);
    timer.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->watching = false;
      if (ec || !self->active) return;
      if (Clock::now() < self->deadline) {
        self->watch();  // a later exchange's deadline
        return;
      }
      self->timedOut = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }
};

namespace {

// Reads one response: the header fields into the response's field list, the body (through
// gzip when asked) into its body, within the body bound.
class ResponseParser final : public beast::http::basic_parser<false> {
 public:
  ResponseParser(LocalResponse& out, std::size_t maxBody) : out_(out), maxBody_(maxBody) {
    header_limit(kMaxHeadBytes);
    body_limit(boost::none);  // our own bound, on decoded bytes, with our own text
  }

  // Decode the body as gzip from here on.
  void gunzip() { gzip_.emplace(); }
  bool gunzipping() const { return gzip_.has_value(); }
  // Why the body was refused, when the parser stopped for it.
  std::optional<Error>& failure() { return failure_; }

  Result<void> finishGzip() const { return gzip_ ? gzip_->finish() : Result<void>{}; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    out_.status = code;
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    // Views into the parser's input (or, for folded values, its own scratch space): kept
    // in the response's one text.
    LocalResponse::Field f{};
    f.nameAt = static_cast<std::uint32_t>(out_.fieldText.size());
    f.nameSize = static_cast<std::uint32_t>(name.size());
    out_.fieldText.append(name.data(), name.size());
    f.valueAt = static_cast<std::uint32_t>(out_.fieldText.size());
    f.valueSize = static_cast<std::uint32_t>(value.size());
    out_.fieldText.append(value.data(), value.size());
    out_.fields.push_back(f);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length && !gzip_) {
      if (*length > maxBody_) return refuse(bodyTooLarge(maxBody_), ec);
      out_.body.reserve(static_cast<std::size_t>(*length));
    }
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    deliver({body.data(), body.size()}, ec);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 error_code& ec) override {
    deliver({body.data(), body.size()}, ec);
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  void deliver(std::string_view piece, error_code& ec) {
    if (!gzip_) {
      append(piece, ec);
      return;
    }
    auto ok = gzip_->write(piece, [this](std::string_view decoded) -> Result<void> {
      error_code inner;
      append(decoded, inner);
      if (inner) return fail(*failure_);
      return {};
    });
    if (!ok) refuse(std::move(ok).error(), ec);
  }
  void append(std::string_view piece, error_code& ec) {
    if (piece.size() > maxBody_ - out_.body.size()) return refuse(bodyTooLarge(maxBody_), ec);
    out_.body.append(piece);
  }
  void refuse(Error why, error_code& ec) {
    if (!failure_) failure_ = std::move(why);
    ec = beast::http::error::body_limit;
  }

  LocalResponse& out_;
  std::size_t maxBody_;
  std::optional<GzipDecoder> gzip_;
  std::optional<Error> failure_;
};

// The body bytes of one exchange, counted in the shared budget while it lasts.
class BodyShare {
 public:
  BodyShare(ByteBudget* budget, std::size_t limit, std::set<std::uint64_t>& receiving,
            std::uint64_t exchange)
      : budget_(budget), limit_(limit), receiving_(receiving), exchange_(exchange) {}
  ~BodyShare() {
    if (budget_ == nullptr) return;
    if (joined_) receiving_.erase(exchange_);
    budget_->release(charged_);
  }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  bool counted() const { return budget_ != nullptr; }
  // The head is in: from now on the exchange receives its body.
  void join() {
    if (budget_ == nullptr || joined_) return;
    receiving_.insert(exchange_);
    joined_ = true;
  }
  // Returns once the exchange may read more of its body. The time limit of `c` is paused
  // meanwhile: waiting here is the budget's doing, not the service's.
  asio::awaitable<void> admit(LocalClient::Connection& c);
  // The body now holds `bytes`.
  void holds(std::size_t bytes) {
    if (budget_ == nullptr || bytes <= charged_) return;
    budget_->charge(bytes - charged_);
    charged_ = bytes;
  }

 private:
  bool mayRead() const {
    if (budget_->used() <= limit_) return true;
    // Bodies in progress alone may fill the budget: then the first of them reads on, or
    // none would ever finish. Bytes still draining to the peer free the budget by
    // themselves.
    return budget_->draining() == 0 && !receiving_.empty() && *receiving_.begin() == exchange_;
  }

  ByteBudget* budget_;
  std::size_t limit_;
  std::set<std::uint64_t>& receiving_;
  std::uint64_t exchange_;
  std::size_t charged_ = 0;
  bool joined_ = false;
};

asio::awaitable<void> BodyShare::admit(LocalClient::Connection& c) {
  if (budget_ == nullptr) co_return;
  while (!mayRead()) {
    const auto began = Clock::now();
    c.disarm();
    co_await budget_->released();
    c.arm(c.deadline + (Clock::now() - began));
  }
}

// How one attempt on one connection ended.
struct Attempt {
  Result<LocalResponse> result = fail("no attempt");
  bool reusable = false;   // the connection may serve the next request
  bool untouched = false;  // failed before any byte of a response arrived
  bool unsent = false;     // failed before any byte of the request was written
};

const LocalResponse::Field* findField(const LocalResponse& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (equalsIgnoreCase(r.name(f), name)) return &f;
  }
  return nullptr;
}

// Drops the framing fields that no longer describe the body the response now holds.
void dropFramingFields(LocalResponse& r, bool chunked, bool decoded) {
  std::erase_if(r.fields, [&](const LocalResponse::Field& f) {
    const std::string_view name = r.name(f);
    if (equalsIgnoreCase(name, "Transfer-Encoding")) return true;
    if (chunked && (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Trailer"))) {
      return true;
    }
    return decoded &&
           (equalsIgnoreCase(name, "Content-Encoding") || equalsIgnoreCase(name, "Content-Length"));
  });
}

asio::awaitable<Attempt> attempt(LocalClient::Connection& c, const LocalRequest& req,
                                 const LocalClientOptions& o, BodyShare& share) {
  Attempt out;
  auto limited = [&](bool headArrived) {
    out.result = fail(timeLimitText(o.timeout, headArrived));
    return std::move(out);
  };

  const std::array<asio::const_buffer, 2> request{asio::buffer(req.head), asio::buffer(req.body)};
  auto [wec, written] = co_await asio::async_write(c.socket, request, kTuple);
  if (wec) {
    if (c.timedOut) co_return limited(false);
    out.untouched = true;
    out.unsent = written == 0;
    out.result = fail(fmt::format("write: {}", wec.message()));
    co_return out;
  }

  LocalResponse resp;
  resp.fieldText.reserve(512);
  std::optional<ResponseParser> parser;
  parser.emplace(resp, o.maxBodyBytes);
  parser->eager(false);
  parser->skip(req.headMethod);
  bool received = false;  // any byte of a response

  // The head, skipping interim responses.
  for (;;) {
    if (c.buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser->put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec && ec != beast::http::error::need_more) {
        if (parser->failure()) {
          out.result = fail(*parser->failure());
        } else {
          out.result = fail(fmt::format("malformed response: {}", ec.message()));
        }
        co_return out;
      }
      if (parser->is_header_done()) {
        if (!isInterim(resp.status)) break;
        resp = LocalResponse{};
        parser.emplace(resp, o.maxBodyBytes);
        parser->eager(false);
        parser->skip(req.headMethod);
        continue;
      }
    }
    auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), kTuple);
    c.buffer.commit(n);
    if (n > 0) {
      received = true;
      continue;
    }
    if (c.timedOut) co_return limited(false);
    if (!ec) ec = asio::error::eof;
    out.untouched = !received;
    if (ec != asio::error::eof) {
      out.result = fail(fmt::format("read: {}", ec.message()));
    } else if (!received) {
      out.result = fail("empty reply from the local service");
    } else {
      out.result = fail("connection closed inside the response head");
    }
    co_return out;
  }

  ResponseParser& p = *parser;
  const bool chunked = p.chunked();
  if (req.decodeGzip && !p.is_done()) {
    const auto* encoding = findField(resp, "Content-Encoding");
    if (encoding != nullptr && equalsIgnoreCase(resp.value(*encoding), "gzip")) p.gunzip();
  }
  const bool decoded = p.gunzipping();
  share.join();

  if (p.is_done()) {
    // No body: HEAD, 204, 304 or a length of 0.
  } else if (const auto length = p.content_length(); length && !chunked && !decoded) {
    // A body of known length goes from the socket straight into the response.
    if (*length > o.maxBodyBytes) {
      out.result = fail(bodyTooLarge(o.maxBodyBytes));
      co_return out;
    }
    const auto total = static_cast<std::size_t>(*length);
    const std::size_t have = std::min(total, c.buffer.size());
    resp.body.resize_and_overwrite(total, [&](char* dst, std::size_t) {
      if (have > 0) std::memcpy(dst, c.buffer.data().data(), have);
      return total;
    });
    c.buffer.consume(have);
    share.holds(have);
    // Read whole, or in steps that each ask the budget first.
    for (std::size_t got = have; got < total;) {
      co_await share.admit(c);
      const std::size_t step = share.counted() ? std::min(total - got, kBudgetStep) : total - got;
      auto [ec, n] =
          co_await asio::async_read(c.socket, asio::buffer(resp.body.data() + got, step), kTuple);
      got += n;
      share.holds(got);
      if (ec) {
        if (c.timedOut) co_return limited(true);
        out.result = fail(ec == asio::error::eof
                              ? fmt::format("transfer closed with {} bytes remaining to read",
                                            total - got)
                              : fmt::format("read: {}", ec.message()));
        co_return out;
      }
    }
  } else {
    // Chunked, compressed or ended by the connection's close: through the parser.
    p.eager(true);
    while (!p.is_done()) {
      if (c.buffer.size() > 0) {
        error_code ec;
        const std::size_t used = p.put(c.buffer.data(), ec);
        c.buffer.consume(used);
        if (ec && ec != beast::http::error::need_more) {
          out.result = fail(p.failure() ? *p.failure()
                                        : Error(fmt::format("malformed response: {}", ec.message())));
          co_return out;
        }
        share.holds(resp.body.size());
        if (p.is_done()) break;
        if (used > 0 && !ec) continue;
      }
      co_await share.admit(c);
      auto [rec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), kTuple);
      c.buffer.commit(n);
      if (n == 0) {
        if (c.timedOut) co_return limited(true);
        if (rec && rec != asio::error::eof) {
          out.result = fail(fmt::format("read: {}", rec.message()));
          co_return out;
        }
        error_code ec;
        p.put_eof(ec);
        if (!ec) break;  // a body that ends with the connection
        if (p.failure()) {
          out.result = fail(*p.failure());
        } else if (const auto left = p.content_length_remaining(); left && !chunked) {
          out.result = fail(fmt::format("transfer closed with {} bytes remaining to read", *left));
        } else {
          out.result = fail("transfer closed with outstanding read data remaining");
        }
        co_return out;
      }
    }
    if (auto done = p.finishGzip(); !done) {
      out.result = fail(std::move(done).error());
      co_return out;
    }
  }

  // Bytes beyond the response would be read as the next one's: such a connection goes.
  out.reusable = p.keep_alive() && !p.need_eof() && c.buffer.size() == 0;
  dropFramingFields(resp, chunked, decoded);
  out.result = std::move(resp);
  co_return out;
}

}  // namespace

// --- client ------------------------------------------------------------------------------

struct LocalClient::Pool : std::enable_shared_from_this<LocalClient::Pool> {
  Pool(std::string a, LocalClientOptions o) : addr(std::move(a)), options(std::move(o)) {}

  // A kept connection for the next request, none when there is none fit for it. A request
  // that may not be repeated takes only one that is still open.
  std::shared_ptr<Connection> take(bool checked) {
    const auto now = Clock::now();
    while (!idle.empty()) {
      std::shared_ptr<Connection> c = std::move(idle.back());
      idle.pop_back();
      if (now - c->idleSince >= options.idleLimit) {
        idle.clear();  // the others have waited longer still
        break;
      }
      if (!checked || c->stillOpen()) return c;
    }
    return nullptr;
  }

  // Keeps `c` for a later request, while there is room.
  void keep(std::shared_ptr<Connection> c) {
    if (idle.size() >= options.maxIdleConnections) return;
    c->idleSince = Clock::now();
    idle.push_back(std::move(c));
    if (!sweeping) sweepAt(idle.front()->idleSince + options.idleLimit);
  }

  std::string addr;
  LocalClientOptions options;
  std::vector<std::shared_ptr<Connection>> idle;  // the most recently used last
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

bool isIdempotentMethod(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

LocalClient::LocalClient(std::string addr, LocalClientOptions options)
    : pool_(std::make_shared<Pool>(std::move(addr), std::move(options))) {}

LocalClient::~LocalClient() = default;

std::size_t LocalClient::idleConnections() const { return pool_->idle.size(); }

asio::awaitable<Result<LocalResponse>> LocalClient::exchange(LocalRequest request) {
  // Shared with the pool's owner: an exchange may end after the client is gone.
  const std::shared_ptr<Pool> pool = pool_;
  const LocalClientOptions& o = pool->options;
  const auto deadline = Clock::now() + o.timeout;
  BodyShare share(o.budget.get(), o.budgetLimit, pool->receiving, pool->nextExchange++);
  for (bool retried = false;; retried = true) {
    std::shared_ptr<Connection> c = retried ? nullptr : pool->take(!request.idempotent);
    const bool reused = c != nullptr;
    if (!reused) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto dialed = co_await net::dialTCP(pool->addr, o.keepAlive,
                                          std::max(left, std::chrono::milliseconds(0)));
      if (!dialed) {
        if (Clock::now() >= deadline) co_return fail(timeLimitText(o.timeout, false));
        co_return fail(std::move(dialed).error());
      }
      c = std::make_shared<Connection>(std::move(*dialed));
    }
    c->arm(deadline);
    Attempt a = co_await attempt(*c, request, o, share);
    c->disarm();
    // Closed by the service while idle: sent again where that cannot make it act twice.
    if (!a.result && reused && (a.unsent || (a.untouched && request.idempotent))) continue;
    if (a.result && a.reusable) pool->keep(std::move(c));
    co_return std::move(a.result);
  }
}

}  // namespace portwick::http
