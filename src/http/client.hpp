#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "http/headers.hpp"
#include "http/limit_text.hpp"

// The one HTTP(S) client of the program: every outgoing request, whatever its purpose, is
// made through a Client. (tunnel::Client is something else: the tunnel session.)
namespace portwick::http {

// Receives a response body piece by piece as it arrives; a failure ends the exchange with
// that error.
using BodySink = std::function<Result<void>(std::string_view piece)>;

struct Response;

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Nothing else goes out but the Host (from the URL unless an entry
  // here names one), a body's Content-Length and, with acceptGzip, Accept-Encoding: no
  // Accept, Expect, Content-Type or User-Agent of the library's own. Values are trimmed;
  // an empty value is sent empty. Content-Length and Transfer-Encoding entries are ignored.
  Headers headers;
  // Sent with its Content-Length when not empty; POST, PUT and PATCH send a length of 0
  // when it is empty. HEAD sends no body.
  std::string body;
  // Limit for the whole exchange: connect, send, response head and body. Zero: none.
  std::chrono::milliseconds timeout{0};
  // Redirects followed at most; with 0 a 3xx response is the result, unchanged.
  int maxRedirects = 0;
  // Comma-separated URL schemes allowed for the URL and for every redirect target.
  std::string allowedSchemes = "http,https";
  // Ask for gzip (unless `headers` has an Accept-Encoding) and decode a reply whose
  // Content-Encoding is gzip; Content-Encoding and Content-Length are then dropped from
  // the response's headers.
  bool acceptGzip = false;
  // The most body bytes (decoded) that the exchange accepts; beyond it, it fails with an
  // error that isBodyTooLarge recognises.
  std::size_t maxBodyBytes = kUnbounded;
  // With a bound: stop reading at it and return the bytes so far instead of failing.
  bool truncateBody = false;
  // Once the final response's head has arrived, a failure while reading its body (a broken
  // connection, the time limit, a bad encoding) ends the exchange with the response and the
  // body bytes so far instead of an error; Response::bodyError holds that failure.
  // Cancellation is still an error.
  bool keepBodyOnError = false;
  // When set, the body goes here piece by piece and Response::body stays empty.
  BodySink sink;
  // When set, called with the final response's status, reason and header fields just
  // before its first body byte is delivered (so not at all for an empty body); a failure
  // ends the exchange with that error. Lets a sink decide what to do with the body.
  std::function<Result<void>(const Response& head)> onResponseHead;
};

struct Response {
  int status = 0;
  // The reason text of the status line, or the standard phrase when it has none.
  std::string reason;
  // The final response's header fields in the order received. Transfer-Encoding is not
  // among them (the body is whole), nor Content-Length and Trailer of a chunked reply.
  Headers headers;
  std::string body;
  // The body stopped at Request::maxBodyBytes with more to come (truncateBody only).
  bool truncated = false;
  // Why the body is incomplete (keepBodyOnError only).
  std::optional<Error> bodyError;

  // The first value of the field `name` (any letter case), or nullptr.
  const std::string* header(std::string_view name) const;
  // "404 Not Found".
  std::string statusText() const;
};

// Tuning of one Client.
struct ClientOptions {
  // Idle keep-alive connections kept for reuse, across all hosts.
  long maxIdleConnections = 128;
  // Bytes asked of a connection per read.
  long receiveBufferSize = 64L * 1024;
  // Bytes of a request body handed to a connection per write.
  long sendBufferSize = 256L * 1024;
};

// True when `e` (or the error it wraps) is a response body beyond Request::maxBodyBytes.
bool isBodyTooLarge(const Error& e);

// Makes requests on one executor, whose io_context must be run by one thread. The
// requests share one pool of keep-alive connections. Waiting for a request never blocks
// the executor's thread: sockets and timers are the io_context's own.
//
// HTTPS verifies the peer against the system's certificate store; on POSIX SSL_CERT_FILE
// and SSL_CERT_DIR replace it when set. Proxy variables (http_proxy, https_proxy,
// all_proxy, no_proxy) are honoured, except that a loopback target never goes through a
// proxy.
//
// Destroy the Client before its io_context; requests still pending are abandoned.
class Client {
 public:
  explicit Client(boost::asio::any_io_executor ex, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs `request`. A method that is not a token, a URL that does not parse or whose
  // scheme is not allowed, a header name that is not a token or a value with a control
  // character fail before anything is sent. Every failure reads `METHOD "url": cause`,
  // with the cause as the wrapped error. An error status (4xx, 5xx) is a response.
  // Honours terminal cancellation through the awaiting coroutine's cancellation slot.
  boost::asio::awaitable<Result<Response>> send(Request request);

  // Requests in progress.
  std::size_t pending() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace portwick::http
