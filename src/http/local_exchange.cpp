#include "http/local_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <memory>
#include <optional>

#include "common/write_now.hpp"
#include "http/fields.hpp"
#include "http/gzip.hpp"
#include "http/limit_text.hpp"
#include "net/socket_options.hpp"

namespace portwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = LocalConnection::Clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A response head larger than this is refused.
constexpr std::uint32_t kMaxHeadBytes = std::uint32_t{1} << 20;
// Bytes asked of the socket per read while a head or a framed body arrives.
constexpr std::size_t kReadSize = std::size_t{64} << 10;
// Bytes asked per read of a body of known length that goes to a sink: read, used and
// overwritten while they are in the cache.
constexpr std::size_t kPieceSize = std::size_t{256} << 10;
// A body of known length counted in a budget is read in steps of this size.
constexpr std::size_t kBudgetStep = std::size_t{1} << 20;

// 101 counts as final: after it the connection changes protocol and no further HTTP response
// follows.
bool isInterim(int status) { return status >= 100 && status < 200 && status != 101; }

// Before waiting for more of a response after a short read: the service may hold its next
// small write until what it sent is acknowledged (Nagle's algorithm), and on a kept
// connection TCP would delay that acknowledgement to its timer, 40 ms or more per reply. A
// read of kReadSize or more took in over a full segment, which TCP acknowledges at once.
void acknowledgeBeforeWaiting(LocalConnection& c, std::size_t lastRead) {
  if (lastRead > 0 && lastRead < kReadSize) c.socket.acknowledgeNow();
}

// Reads one response: the header fields into the response's field list, the body (through
// gzip when asked) into its body or the sink, within the body bound.
class ResponseParser final : public beast::http::basic_parser<false> {
 public:
  ResponseParser(LocalResponse& out, std::size_t maxBody, ResponseSink* sink)
      : out_(out), maxBody_(maxBody), sink_(sink) {
    header_limit(kMaxHeadBytes);
    body_limit(boost::none);  // our own bound, on decoded bytes, with our own text
  }

  // Decode the body as gzip from here on.
  void gunzip() { gzip_.emplace(); }
  bool gunzipping() const { return gzip_.has_value(); }
  // Why the body was refused, when the parser stopped for it.
  std::optional<Error>& failure() { return failure_; }

  Result<void> finishGzip() const { return gzip_ ? gzip_->finish() : Result<void>{}; }
  // Body bytes delivered so far (decoded).
  std::size_t bodySize() const { return size_; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    out_.status = code;
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    // Trailer fields of a chunked body come after the head has gone on: they are not
    // among the response's header fields.
    if (is_header_done()) return;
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
      if (sink_ == nullptr) out_.body.reserve(static_cast<std::size_t>(*length));
    }
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    deliver({body.data(), body.size()}, ec);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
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
    if (piece.size() > maxBody_ - size_) return refuse(bodyTooLarge(maxBody_), ec);
    size_ += piece.size();
    if (sink_ != nullptr) {
      sink_->piece(piece);
    } else {
      out_.body.append(piece);
    }
  }
  void refuse(Error why, error_code& ec) {
    if (!failure_) failure_ = std::move(why);
    ec = beast::http::error::body_limit;
  }

  LocalResponse& out_;
  std::size_t maxBody_;
  ResponseSink* sink_;
  std::size_t size_ = 0;
  std::optional<GzipDecoder> gzip_;
  std::optional<Error> failure_;
};

const LocalResponse::Field* findField(const LocalResponse& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (equalsIgnoreCase(r.name(f), name)) return &f;
  }
  return nullptr;
}

// Drops the framing fields that no longer describe the body the response now holds.
void dropFramingFields(LocalResponse& r, bool chunked, bool decoded) {
  // Only the entries go; their characters stay in fieldText, so the offsets of the remaining
  // fields still hold. A body neither chunked nor decoded keeps its Content-Length, and so does
  // the answer to a HEAD request that states one.
  std::erase_if(r.fields, [&](const LocalResponse::Field& f) {
    const std::string_view name = r.name(f);
    if (equalsIgnoreCase(name, "Transfer-Encoding")) return true;
    if (chunked &&
        (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Trailer"))) {
      return true;
    }
    return decoded &&
           (equalsIgnoreCase(name, "Content-Encoding") || equalsIgnoreCase(name, "Content-Length"));
  });
}

}  // namespace

// The comparison is case-sensitive, as methods are: "get" does not count as idempotent.
bool isIdempotentMethod(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

asio::awaitable<void> BodyShare::admit(LocalConnection& c) {
  if (budget_ == nullptr) co_return;
  // Asked again after each wake, since a release need not leave room for this exchange. The
  // watchdog rests meanwhile and the deadline moves by the time waited: 4 s of waiting turns a
  // deadline 10 s away into one still 10 s away.
  while (!mayRead()) {
    const auto began = Clock::now();
    c.disarm();
    co_await budget_->released();
    c.arm(c.deadline + (Clock::now() - began));
  }
}

asio::awaitable<ExchangeAttempt> attemptExchange(LocalConnection& c, const LocalRequest& req,
                                                 std::chrono::milliseconds timeout,
                                                 std::size_t maxBodyBytes, BodyShare& share,
                                                 ResponseSink* sink) {
  ExchangeAttempt out;
  auto limited = [&](bool headArrived) {
    out.result = fail(timeLimitText(timeout, headArrived));
    return std::move(out);
  };

  const std::array<asio::const_buffer, 2> request{asio::buffer(req.head), asio::buffer(req.body)};
  auto [wec, written] = co_await writeNow(c.socket, request);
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
  parser.emplace(resp, maxBodyBytes, sink);
  parser->eager(false);
  parser->skip(req.headMethod);
  bool received = false;  // any byte of a response
  std::size_t lastRead = 0;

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
        parser.emplace(resp, maxBodyBytes, sink);
        parser->eager(false);
        parser->skip(req.headMethod);
        continue;
      }
    }
    acknowledgeBeforeWaiting(c, lastRead);
    auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), kTuple);
    c.buffer.commit(n);
    lastRead = n;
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
  const bool announcedUnsentBody =
      p.is_done() && (chunked || p.content_length().value_or(0) > 0);
  share.join();
  // The head is final now: what no longer describes the body goes before anyone sees it.
  dropFramingFields(resp, chunked, decoded);
  const auto length = p.content_length();
  const bool knownLength = length && !chunked && !decoded;
  if (sink != nullptr) {
    if (p.is_done()) {
      sink->begin(resp, 0);
    } else {
      sink->begin(resp,
                  knownLength ? std::optional(static_cast<std::size_t>(*length)) : std::nullopt);
    }
  }
  auto held = [&](std::size_t bodyBytes) { return sink != nullptr ? sink->held() : bodyBytes; };

  if (p.is_done()) {
    // No body: HEAD, 204, 304 or a length of 0.
  } else if (knownLength) {
    // A body of known length goes from the socket straight into the response (or, for a
    // sink, through a piece-sized buffer into it).
    if (*length > maxBodyBytes) {
      out.result = fail(bodyTooLarge(maxBodyBytes));
      co_return out;
    }
    const auto total = static_cast<std::size_t>(*length);
    const std::size_t have = std::min(total, c.buffer.size());
    std::unique_ptr<char[]> piece;  // for a sink: borrowed only if the body comes after its head
    if (sink != nullptr) {
      if (have > 0) sink->piece({static_cast<const char*>(c.buffer.data().data()), have});
    } else {
      resp.body.resize_and_overwrite(total, [&](char* dst, std::size_t) {
        if (have > 0) std::memcpy(dst, c.buffer.data().data(), have);
        return total;
      });
    }
    c.buffer.consume(have);
    share.holds(held(have));
    // As it arrives, each step asking the budget first.
    for (std::size_t got = have; got < total;) {
      co_await share.admit(c);
      std::size_t step = share.counted() ? std::min(total - got, kBudgetStep) : total - got;
      char* into = nullptr;
      if (sink != nullptr) {
        if (!piece) piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
        step = std::min(step, kPieceSize);
        into = piece.get();
      } else {
        into = resp.body.data() + got;
      }
      acknowledgeBeforeWaiting(c, lastRead);
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(into, step), kTuple);
      if (sink != nullptr && n > 0) sink->piece({into, n});
      got += n;
      lastRead = n;
      share.holds(held(got));
      if (!ec && n == 0) ec = asio::error::eof;
      if (ec) {
        if (c.timedOut) co_return limited(true);
        out.result =
            fail(ec == asio::error::eof
                     ? fmt::format("transfer closed with {} bytes remaining to read", total - got)
                     : fmt::format("read: {}", ec.message()));
        co_return out;
      }
    }
    resp.bodySize = total;
  } else {
    // Chunked, compressed or ended by the connection's close: through the parser.
    p.eager(true);
    while (!p.is_done()) {
      if (c.buffer.size() > 0) {
        error_code ec;
        const std::size_t used = p.put(c.buffer.data(), ec);
        c.buffer.consume(used);
        if (ec && ec != beast::http::error::need_more) {
          out.result =
              fail(p.failure() ? *p.failure()
                               : Error(fmt::format("malformed response: {}", ec.message())));
          co_return out;
        }
        share.holds(held(resp.body.size()));
        if (p.is_done()) break;
        if (used > 0 && !ec) continue;
      }
      co_await share.admit(c);
      acknowledgeBeforeWaiting(c, lastRead);
      auto [rec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), kTuple);
      c.buffer.commit(n);
      lastRead = n;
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
    resp.bodySize = p.bodySize();
  }

  // Bytes beyond the response would be read as the next one's: such a connection goes.
  // So does one whose answer has no body by rule (HEAD, 204, 304) while its head announces
  // one: a service that writes that body anyway would have it read as the next answer, and
  // it may still be on its way.
  out.reusable = p.keep_alive() && !p.need_eof() && c.buffer.size() == 0 && !announcedUnsentBody;
  out.result = std::move(resp);
  co_return out;
}

}  // namespace portwick::http
