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
#include "http/local_client.hpp"

// The latest forwarded HTTP exchanges, as the inspector shows them: a ring of a fixed
// number of exchanges with a fixed number of body bytes kept per side.
namespace portwick::inspect {

// Exchanges kept; the oldest goes when a new one comes.
inline constexpr std::size_t kKeptExchanges = 100;
// Body bytes kept of each request and each response (a gzip response: of its decoded
// form); a longer body is shown cut, and its request cannot be sent again.
inline constexpr std::size_t kKeptBodyBytes = 64 * 1024;
// Bytes of a request head kept; a longer head is cut the same way.
inline constexpr std::size_t kKeptHeadBytes = 64 * 1024;
// Bytes of a binary body shown in hexadecimal.
inline constexpr std::size_t kHexPreviewBytes = 256;

using Fields = std::vector<std::pair<std::string, std::string>>;

// One side's body as kept.
struct Body {
  std::string bytes;         // at most kKeptBodyBytes
  std::size_t size = 0;      // of the whole body
  bool decodedGzip = false;  // bytes are the decoded form of a gzip body
  bool complete() const { return bytes.size() == size; }
};

struct Exchange {
  std::uint64_t id = 0;
  std::uint64_t replayOf = 0;  // the exchange this one sent again; 0: a visitor's
  std::chrono::system_clock::time_point at;
  std::chrono::steady_clock::duration took{};
  std::string method;
  std::string target;  // as in the request line
  Fields requestFields;
  Body requestBody;
  // The request as sent, for sending again; empty when cut.
  std::optional<http::LocalRequest> replayable;
  int status = 0;  // 0 when the exchange failed
  std::string error;
  Fields responseFields;
  Body responseBody;
};

class ExchangeLog {
 public:
  // Keeps an exchange that is over; returns its id (counted from 1).
  std::uint64_t add(const http::LocalRequest& request, std::size_t requestBodySize,
                    const Result<http::LocalResponse>& outcome,
                    std::chrono::steady_clock::duration took, std::uint64_t replayOf = 0);

  const Exchange* find(std::uint64_t id) const;
  // Newest first.
  const std::deque<Exchange>& exchanges() const { return ring_; }

  // Every exchange kept, newest first, as a JSON array.
  std::string json() const;

 private:
  std::deque<Exchange> ring_;
  std::uint64_t nextID_ = 1;
};

}  // namespace portwick::inspect
