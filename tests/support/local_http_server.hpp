#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace portwick::test {

using namespace std::chrono_literals;

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the local HTTP server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;
  Fields headers;              // in the order received, names as sent
  std::string body;            // de-chunked when it came chunked
  std::string raw;             // exactly the bytes received for this request, head and body
  std::size_t connection = 0;  // index of the connection it came on, from 0

  // The value of the first field named `name` (any letter case).
  std::optional<std::string> header(std::string_view name) const;
  // How many fields are named `name` (any letter case).
  std::size_t count(std::string_view name) const;
};

// How the server answers one request.
struct Reply {
  enum class Framing { kLength, kChunked, kClose };

  int status = 200;
  std::string reason;  // empty: the standard phrase
  Fields headers;
  std::string body;
  // When set, the body instead of `body`, shared rather than copied (benchmarks).
  std::shared_ptr<const std::string> sharedBody;
  // When not 0 (and `body` is empty): a body of this many bytes of patternBody, made as it
  // is sent, so that a huge body costs no memory.
  std::size_t generatedBody = 0;
  // kLength adds a Content-Length (unless `headers` has one), kChunked sends chunks of
  // `piece` bytes, kClose ends the body by closing the connection.
  Framing framing = Framing::kLength;
  bool gzip = false;      // compress the body and say so in Content-Encoding
  std::size_t piece = 0;  // body bytes per write (0: one write, or 64 KiB when generated)
  std::chrono::milliseconds headDelay{0};   // before anything is written
  std::chrono::milliseconds pieceDelay{0};  // after each body piece
  std::optional<std::size_t> breakAfter;    // close the connection after this many body bytes
  std::string rawHead;     // when set, written instead of the status line and header fields
  bool headApart = false;  // the head in a write of its own before the body's first piece
  bool close = false;      // close the connection after this reply
  bool drop = false;       // close the connection without answering: the request was read

  // 200 with `body`.
  static Reply text(std::string body);
};

// The bytes of a generated body: a repeating, easily checked pattern.
std::string patternBody(std::size_t n, std::size_t offset = 0);
// `text` compressed as one gzip member.
std::string gzipText(std::string_view text);

// A local HTTP/1.1 server on 127.0.0.1 (port chosen by the system) on a thread of its own,
// plain or with TLS. Each request is answered by the handler (by default 200 with body
// "ok") and recorded with its exact bytes. Keep-alive: a connection serves request after
// request until the client or a reply closes it.
class LocalHttpServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;
  struct Tls {
    std::string certChainPem;
    std::string keyPem;
  };
  struct Options {
    std::optional<Tls> tls = {};
    bool record = true;              // keep every request (a benchmark turns this off)
    std::string host = "127.0.0.1";  // the address to listen on
    // Leave Nagle's algorithm on, as services that do not ask otherwise have it: a small
    // write then waits while an earlier one is unacknowledged.
    bool nagle = false;
  };

  explicit LocalHttpServer(Handler handler = {});
  LocalHttpServer(Handler handler, Options options);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  unsigned short port() const { return port_; }
  // "<host>:<port>" ("[::1]:<port>" for IPv6).
  std::string address() const;
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(std::string_view path = "/") const;

  void setHandler(Handler handler);

  // The index-th request received, waiting up to `timeout`.
  std::optional<ReceivedRequest> waitRequest(std::size_t index,
                                             std::chrono::milliseconds timeout = 5s);
  std::vector<ReceivedRequest> requests();
  std::size_t requestCount();
  // Connections accepted so far.
  std::size_t connectionCount();
  // Waits until `n` connections have been closed (by either side).
  bool waitClosedConnections(std::size_t n, std::chrono::milliseconds timeout = 5s);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

#ifdef PORTWICK_TEST_TLS
// A private certificate authority and a server certificate that it signed, for 127.0.0.1
// and localhost, all PEM. (The test server's TLS is OpenSSL's, which the Windows build
// does not have.)
struct TestCertificates {
  std::string caPem;
  std::string serverCertPem;
  std::string serverKeyPem;
  std::string caSubjectHash;  // the CA's subject hash, as OpenSSL names files in a CA folder
};
TestCertificates makeTestCertificates();
#endif

}  // namespace portwick::test
