#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_budget.hpp"
#include "common/result.hpp"
#include "http/local_connection.hpp"

// One exchange with the local service on one connection: the request written whole, the
// response read (interim responses skipped, a gzip body decoded when asked) within the
// connection's deadline and the body bound, its body counted in the shared budget.
namespace portwick::http {

// One request to the local service.
struct LocalRequest {
  std::string head;  // from RequestHead
  std::string body;  // follows the head; may be empty
  // A HEAD request: the response carries no body, whatever its fields say.
  bool headMethod = false;
  // We asked for gzip: a gzip body is decoded, and the response then has neither
  // Content-Encoding nor Content-Length.
  bool decodeGzip = false;
  // The method is idempotent (GET, HEAD, OPTIONS, TRACE, PUT, DELETE): the request may be
  // sent again when a kept-alive connection closes under it, even if the service read it.
  bool idempotent = false;
};

// Whether requests with `method` may be repeated without changing what the service does
// beyond a single request (GET, HEAD, OPTIONS, TRACE, PUT, DELETE).
bool isIdempotentMethod(std::string_view method);

// The final response of the local service (interim 1xx responses are skipped).
struct LocalResponse {
  // A header field: offsets into `fieldText`, where names and values lie back to back.
  struct Field {
    std::uint32_t nameAt, nameSize, valueAt, valueSize;
  };

  int status = 0;
  std::string fieldText;
  // In the order received, without Transfer-Encoding, without Content-Length and Trailer
  // of a chunked body and without Content-Encoding and Content-Length of a decoded one.
  std::vector<Field> fields;
  std::string body;          // empty when the body went to a ResponseSink
  std::size_t bodySize = 0;  // of the body (decoded), wherever it went

  std::string_view name(const Field& f) const { return {fieldText.data() + f.nameAt, f.nameSize}; }
  std::string_view value(const Field& f) const {
    return {fieldText.data() + f.valueAt, f.valueSize};
  }
  // Adds a field after the others.
  void add(std::string_view name, std::string_view value) {
    Field f{};
    f.nameAt = static_cast<std::uint32_t>(fieldText.size());
    f.nameSize = static_cast<std::uint32_t>(name.size());
    fieldText.append(name);
    f.valueAt = static_cast<std::uint32_t>(fieldText.size());
    f.valueSize = static_cast<std::uint32_t>(value.size());
    fieldText.append(value);
    fields.push_back(f);
  }
};

// Takes a response's body as it arrives, instead of LocalResponse::body, for a caller that
// turns it into something else at once (the tunnel's reply message): the body is then never
// held whole beside what it becomes, and each piece is used while it is in the cache.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final head is in: `r` has its status and its fields as they will be returned.
  // `length` is the body's size when the response gives it (and it is not decoded).
  virtual void begin(LocalResponse& r, std::optional<std::size_t> length) = 0;
  // The next piece of the body, decoded.
  virtual void piece(std::string_view bytes) = 0;
  // The bytes it holds now (charged to the budget as the body's).
  virtual std::size_t held() const = 0;
};

// The body bytes of one exchange, counted in the shared budget while it lasts (none when
// `budget` is null). `receiving` holds the exchanges that receive a body, by the order in
// which they began: the first reads on when the budget is spent and nothing is left to
// drain, so bodies in progress never stall one another for good.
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
  boost::asio::awaitable<void> admit(LocalConnection& c);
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

// How one attempt on one connection ended.
struct ExchangeAttempt {
  Result<LocalResponse> result = fail("no attempt");
  bool reusable = false;   // the connection may serve the next request
  bool untouched = false;  // failed before any byte of a response arrived
  bool unsent = false;     // failed before any byte of the request was written
};

// Writes `req` on `c` and reads its response, the body at most `maxBodyBytes` (decoded).
// `c` must be armed: when its deadline passes the attempt fails with the time limit's text
// for `timeout` ("time limit of 30s exceeded while ..."). Other failures: "write: ...",
// "read: ...", "empty reply from the local service", a head or body that breaks off
// ("connection closed inside the response head", "transfer closed with ..."), a malformed
// response, a body over the bound. Bytes left on `c` after the response (or a response
// that does not keep the connection alive) make it not reusable.
// With `sink`, the response's body goes there as it arrives (begin() once the final head is
// in, which an attempt that fails before any byte of a response never reaches).
boost::asio::awaitable<ExchangeAttempt> attemptExchange(LocalConnection& c, const LocalRequest& req,
                                                        std::chrono::milliseconds timeout,
                                                        std::size_t maxBodyBytes, BodyShare& share,
                                                        ResponseSink* sink = nullptr);

}  // namespace portwick::http
