#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "http/local_exchange.hpp"
#include "http/upstream.hpp"
#include "protocol/message.hpp"
#include "tunnel/client_answer.hpp"

// The latest forwarded HTTP exchanges, as the inspector shows them: a ring of a fixed
// number of exchanges with a fixed number of head and body bytes kept per side, and the
// inspector's answers built from it, each bounded by what it costs to send.
namespace portwick::inspect {

// Exchanges kept; the oldest goes when a new one comes.
inline constexpr std::size_t kKeptExchanges = 100;
// Body bytes kept of each request and each response (a gzip response: of its decoded
// form); a longer body is shown cut, and its request cannot be sent again.
inline constexpr std::size_t kKeptBodyBytes = 64 * 1024;
// Bytes of each side's head kept (request line or status and header fields); fields
// beyond it are counted, not kept, and such a request cannot be sent again.
inline constexpr std::size_t kKeptHeadBytes = 64 * 1024;
// Bytes of a binary body shown in hexadecimal.
inline constexpr std::size_t kHexPreviewBytes = 256;
// Compressed bytes decoded at most to show a gzip response.
inline constexpr std::size_t kDecodedGzipInput = 1024 * 1024;
// What one exchange's answer carries at most, escapes included: of each side's fields,
// of each body's text, and of its URL and error. The list carries less of the URL and
// error: the table's cells.
inline constexpr std::size_t kSentFieldBytes = 128 * 1024;
inline constexpr std::size_t kSentBodyBytes = 128 * 1024;
inline constexpr std::size_t kSentTextBytes = 16 * 1024;
inline constexpr std::size_t kListedTextBytes = 1024;

using Fields = std::vector<std::pair<std::string, std::string>>;

// One side's header fields as kept.
struct Head {
  Fields fields;            // in order, within kKeptHeadBytes
  std::size_t omitted = 0;  // fields beyond the bound
  bool whole() const { return omitted == 0; }
};

// One side's body as kept.
struct Body {
  std::string bytes;         // at most kKeptBodyBytes
  std::size_t size = 0;      // of the whole body as it came
  bool decodedGzip = false;  // bytes are (the start of) the decoded form of a gzip body
  bool whole = false;        // bytes are the whole body (decoded, for gzip)
  bool text = false;         // valid UTF-8 without control characters but tab, CR, LF
};

// The request as the edge relayed it from the visitor, before the client made it its own.
struct Visitor {
  std::string method;  // as relayed: empty means GET
  std::string url;
  std::string host;
  Head head;  // the relayed fields, names as relayed, within kKeptHeadBytes
};

// Where an exchange went: the tunnel that carried it and its local service (`upstream`:
// how to reach it; none: plain HTTP to `local`).
struct ExchangeOrigin {
  std::string_view tunnel;
  std::string_view local;
  const http::Upstream* upstream = nullptr;
};

struct Exchange {
  std::uint64_t id = 0;
  std::string tunnel;          // the tunnel's name
  std::string local;           // where it was sent, as the tunnel's local address shows it
  http::Upstream upstream;     // where a replay goes
  std::uint64_t replayOf = 0;  // the exchange this one sent again; 0: a visitor's
  std::chrono::system_clock::time_point at;
  std::chrono::steady_clock::duration took{};
  std::string method;
  std::string target;  // as in the request line, within kKeptHeadBytes
  Head requestHead;
  Body requestBody;
  // The request as sent, for sending again; empty when cut.
  std::optional<http::LocalRequest> replayable;
  // As the edge relayed it; none for a replay.
  std::optional<Visitor> visitor;
  int status = 0;  // 0 when the exchange failed
  std::string error;
  // Why the tunnel's access rules refused it ("auth", "deny", ...): the client answered it
  // itself, and nothing was sent to the local service. Empty: it was forwarded.
  std::string refused;
  Head responseHead;
  Body responseBody;
};

class ExchangeLog {
 public:
  // Keeps an exchange that is over; returns its id (counted from 1). Its cost is bounded
  // by what is kept, whatever the exchange's size.
  // `visitor` is the http_request it came from (its body is not read); none for a replay.
  std::uint64_t add(const http::LocalRequest& request, std::size_t requestBodySize,
                    const Result<http::LocalResponse>& outcome,
                    std::chrono::steady_clock::duration took,
                    const protocol::Message* visitor = nullptr, std::uint64_t replayOf = 0,
                    ExchangeOrigin origin = {});
  // What is kept of a request that the client answered itself with `answer`, refused for
  // `reason` (its name); `visitor` is the http_request (its body is not read). Kept with
  // keep(), as record()'s exchanges are.
  static Exchange recordRefused(const protocol::Message& visitor,
                                const tunnel::ClientAnswer& answer, std::string_view reason,
                                ExchangeOrigin origin = {});
  // add() in two steps: what is kept of an exchange (the copying, touching no log), then
  // keeping it; `e`'s id is given here.
  static Exchange record(const http::LocalRequest& request, std::size_t requestBodySize,
                         const Result<http::LocalResponse>& outcome,
                         std::chrono::steady_clock::duration took,
                         const protocol::Message* visitor = nullptr, std::uint64_t replayOf = 0,
                         ExchangeOrigin origin = {});
  std::uint64_t keep(Exchange e);
  // Forgets every exchange kept; ids go on counting.
  void clear() { ring_.clear(); }

  const Exchange* find(std::uint64_t id) const;
  // Newest first.
  const std::deque<Exchange>& exchanges() const { return ring_; }

  // Every exchange kept, newest first, as a JSON array of what the list shows: id,
  // replayOf, tunnel, time, durationMs, method, url, status, error, refused (only for a
  // refused request: the reason), replayable, requestBytes, responseBytes (url and error
  // cut to kListedTextBytes once escaped).
  std::string listJSON() const;
  // One exchange whole, as a JSON object: the list's keys, "local" (where it was sent),
  // both sides' fields and bodies and the request as the visitor sent it ("visitor", null
  // for a replay), each within its bound on the bytes sent.
  static std::string exchangeJSON(const Exchange& e);

 private:
  std::deque<Exchange> ring_;
  std::uint64_t nextID_ = 1;
};

}  // namespace portwick::inspect
