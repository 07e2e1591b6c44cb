/*
 * Serves scripted HTTP/1.1 replies, plain or over TLS, and records what clients send. One thread
 * runs the io_context: the accept loop spawns a coroutine for each connection, which reads a
 * request, asks the handler for a reply, records the request and writes the reply with the
 * framing, delays or breaks it asks for. Test threads see the handler, counters and recorded
 * requests under one mutex and wait on one condition variable. TLS builds can also make a
 * throwaway authority and a server certificate signed by it.
 */
#include "support/local_http_server.hpp"

#include <fmt/format.h>
#ifdef PORTWICK_TEST_TLS
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#ifdef PORTWICK_TEST_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <stdexcept>

#include "http/status_text.hpp"

namespace portwick::test {

namespace asio = boost::asio;
#ifdef PORTWICK_TEST_TLS
namespace ssl = asio::ssl;
#endif
using asio::ip::tcp;

namespace {

// Each awaited operation yields a tuple with its error code first, so a lost connection is an
// ordinary result and not an exception.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kGeneratedPiece = 64 * 1024;

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts are needed since tolower is undefined for negative char values.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the request line and fields of `head` (which ends with the blank line).
bool parseHead(std::string_view head, ReceivedRequest& r) {
  auto lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return false;
  std::string_view line = head.substr(0, lineEnd);
  // The first and last spaces bound the target, so "GET /a b HTTP/1.1" gives the target "/a b". A
  // line with fewer than two spaces is refused; the version is not checked.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.remove_prefix(lineEnd + 2);
  // Relies on the blank line at the end of the head: once the fields are consumed, the bare "\r\n"
  // stops the loop.
  while (!head.starts_with("\r\n")) {
    lineEnd = head.find("\r\n");
    line = head.substr(0, lineEnd);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trim(line.substr(colon + 1))));
    head.remove_prefix(lineEnd + 2);
  }
  return true;
}

template <class Stream>
asio::awaitable<bool> sleepFor(Stream& s, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return true;
  asio::steady_timer t(s.get_executor(), d);
  auto [ec] = co_await t.async_wait(kToken);
  co_return !ec;
}

// The bytes are not copied, so the caller must keep them alive until this has been awaited.
template <class Stream>
asio::awaitable<bool> writeAll(Stream& s, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kToken);
  (void)n;
  co_return !ec;
}

}  // namespace

// Returns the first match when a field is repeated; count() shows whether there were more.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameText(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t ReceivedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& kv) { return sameText(kv.first, name); }));
}

Reply Reply::text(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

// The alphabet has 64 characters and `offset` continues the pattern, so pieces made separately
// join into the same text as one large call. For example, patternBody(3, 63) is "/01".
std::string patternBody(std::size_t n, std::size_t offset) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/";
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[(offset + i) % kAlphabet.size()];
  return out;
}

std::string gzipText(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so that a single deflate call with Z_FINISH can take the whole
  // input; the string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct LocalHttpServer::Impl {
  Impl(Handler h, Options o) : handler(std::move(h)), options(std::move(o)) {
    if (options.tls) {
#ifdef PORTWICK_TEST_TLS
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.tls->certChainPem));
      tls->use_private_key(asio::buffer(options.tls->keyPem), ssl::context::pem);
#else
      throw std::logic_error("this build's test server has no TLS");
#endif
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kToken);
      if (ec) co_return;
      // Without this, small pieces of a reply could be held back and merged before they reach the
      // client.
      if (!options.nagle) socket.set_option(tcp::no_delay(true));
      std::size_t index;
      {
        // The counter is shared with test threads. The value before the increment becomes the
        // connection's index, so the first connection is 0.
        std::lock_guard lock(mu);
        index = accepted++;
      }
      changed.notify_all();
#ifdef PORTWICK_TEST_TLS
      if (tls) {
        asio::co_spawn(io, serveTls(std::move(socket), index), asio::detached);
        continue;
      }
#endif
      asio::co_spawn(io, servePlain(std::move(socket), index), asio::detached);
    }
  }

#ifdef PORTWICK_TEST_TLS
  asio::awaitable<void> serveTls(tcp::socket socket, std::size_t index) {
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kToken);
    // A failed handshake skips the requests but still counts as a closed connection.
    if (!ec) co_await serveStream(stream, index);
    noteClosed();
  }
#endif

  asio::awaitable<void> servePlain(tcp::socket socket, std::size_t index) {
    co_await serveStream(socket, index);
    noteClosed();
  }

  void noteClosed() {
    {
      std::lock_guard lock(mu);
      ++closed;
    }
    changed.notify_all();
  }

  // Request after request on one connection, until either side closes it.
  template <class Stream>
  asio::awaitable<void> serveStream(Stream& s, std::size_t index) {
    // Lives as long as the connection, because a read can bring in more than it was asked for: the
    // start of a body, or the next request. Each step erases just what it used.
    std::string buf;
    for (;;) {
      auto [ec, headLen] =
          co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kToken);
      if (ec) co_return;
      ReceivedRequest req;
      req.connection = index;
      // A head that can't be parsed ends the connection without an answer, and the request is
      // neither counted nor recorded.
      if (!parseHead(std::string_view(buf).substr(0, headLen), req)) co_return;
      req.raw = buf.substr(0, headLen);
      buf.erase(0, headLen);

      // Such a client may hold its body back until it sees this interim reply, so it must go out
      // before the body is read.
      if (auto expect = req.header("Expect"); expect && sameText(*expect, "100-continue")) {
        if (!co_await writeAll(s, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
      }
      // Chunked framing wins when a request carries a Content-Length as well.
      if (auto te = req.header("Transfer-Encoding"); te && sameText(*te, "chunked")) {
        if (!co_await readChunked(s, buf, req)) co_return;
      } else if (auto length = req.header("Content-Length")) {
        const std::size_t n = std::strtoull(length->c_str(), nullptr, 10);
        // Reads just the missing part: with a length of 10 and 4 bytes already buffered, 6 more
        // are awaited.
        if (buf.size() < n) {
          auto [rec, got] = co_await asio::async_read(
              s, asio::dynamic_buffer(buf), asio::transfer_exactly(n - buf.size()), kToken);
          (void)got;
          if (rec) co_return;
        }
        req.body = buf.substr(0, n);
        if (options.record) req.raw += req.body;
        buf.erase(0, n);
      }

      // The handler is copied under the lock and called outside it, so it may itself call
      // setHandler() or requests() without a deadlock. It runs on the server's one thread, so a
      // handler that blocks holds up the other connections too.
      Handler h;
      {
        std::lock_guard lock(mu);
        h = handler;
      }
      Reply reply = h ? h(req) : Reply::text("ok");
      const bool head = req.method == "HEAD";
      // Worked out here because recording moves the request away below.
      const bool clientCloses =
          req.header("Connection") && sameText(*req.header("Connection"), "close");
      {
        // Done before the reply is written, so a client that has its answer can count on the
        // request being visible to the test.
        std::lock_guard lock(mu);
        ++received;
        if (options.record) recorded.push_back(std::move(req));
      }
      changed.notify_all();

      if (reply.drop) {
        co_await shutdown(s);
        co_return;
      }
      if (!co_await writeReply(s, reply, head)) co_return;
      // With kClose framing the end of the connection is what marks the end of the body, so it
      // can't be reused.
      if (reply.close || reply.breakAfter || reply.framing == Reply::Framing::kClose ||
          clientCloses) {
        co_await shutdown(s);
        co_return;
      }
    }
  }

  template <class Stream>
  asio::awaitable<bool> readChunked(Stream& s, std::string& buf, ReceivedRequest& req) {
    for (;;) {
      auto [ec, lineLen] =
          co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n", kToken);
      if (ec) co_return false;
      // The size is hexadecimal, and parsing stops at the first other character, such as a line
      // end or an extension's semicolon. For "5\r\nhello\r\n" the line takes 3 bytes, size is 5
      // and need is 7, which covers the line feed pair after the data.
      const std::size_t size = std::strtoull(buf.c_str(), nullptr, 16);
      req.raw += buf.substr(0, lineLen);
      buf.erase(0, lineLen);
      const std::size_t need = size + 2;
      if (buf.size() < need) {
        auto [rec, got] = co_await asio::async_read(
            s, asio::dynamic_buffer(buf), asio::transfer_exactly(need - buf.size()), kToken);
        (void)got;
        if (rec) co_return false;
      }
      // The body gets the data alone, while raw keeps the size lines and line ends as they came.
      req.body += buf.substr(0, size);
      req.raw += buf.substr(0, need);
      buf.erase(0, need);
      if (size == 0) co_return true;  // no trailer fields expected
    }
  }

  template <class Stream>
  asio::awaitable<bool> writeReply(Stream& s, const Reply& reply, bool head) {
    // A shared body takes precedence and is only viewed, not copied. A generated body is used when
    // the chosen one is empty.
    std::string_view body = reply.sharedBody ? std::string_view(*reply.sharedBody) : reply.body;
    const bool generated = body.empty() && reply.generatedBody > 0;
    std::string packed;
    // Compression needs the whole body at once, so a generated one is built in full here instead
    // of piece by piece.
    if (reply.gzip) {
      packed = gzipText(generated ? patternBody(reply.generatedBody) : std::string(body));
      body = packed;
    }
    const bool streamGenerated = generated && !reply.gzip;
    const std::size_t bodySize = streamGenerated ? reply.generatedBody : body.size();

    if (!co_await sleepFor(s, reply.headDelay)) co_return false;
    std::string out;
    // A raw head is sent as it stands and must bring its own blank line. The body after it still
    // follows `framing`.
    if (!reply.rawHead.empty()) {
      out = reply.rawHead;
    } else {
      const std::string_view reason =
          reply.reason.empty() ? http::reasonPhrase(reply.status) : std::string_view(reply.reason);
      out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
      bool hasLength = false;
      for (const auto& [k, v] : reply.headers) {
        out += fmt::format("{}: {}\r\n", k, v);
        // A length given by the test is kept, even one that doesn't match the body, and no second
        // one is added.
        hasLength |= sameText(k, "Content-Length");
      }
      if (reply.gzip) out += "Content-Encoding: gzip\r\n";
      if (reply.framing == Reply::Framing::kChunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (reply.framing == Reply::Framing::kClose) {
        out += "Connection: close\r\n";
      } else if (!hasLength) {
        out += fmt::format("Content-Length: {}\r\n", bodySize);
      }
      out += "\r\n";
    }
    // A HEAD reply carries the same fields as the full one, including the length, but no body.
    if (head) co_return co_await writeAll(s, out);

    std::size_t piece = reply.piece;
    if (piece == 0) piece = streamGenerated ? kGeneratedPiece : std::max<std::size_t>(bodySize, 1);
    // The head still announces the full size. With a body of 100, breakAfter 40 and pieces of 30,
    // the client is promised 100 bytes and gets 30 and then 10 before the connection closes.
    const std::size_t limit = reply.breakAfter ? std::min(*reply.breakAfter, bodySize) : bodySize;
    const bool chunked = reply.framing == Reply::Framing::kChunked;
    std::size_t sent = 0;
    std::string generatedPiece;
    while (sent < limit) {
      const std::size_t n = std::min(piece, limit - sent);
      std::string_view data;
      if (streamGenerated) {
        generatedPiece = patternBody(n, sent);
        data = generatedPiece;
      } else {
        data = body.substr(sent, n);
      }
      // The head goes out with the first piece, as most servers write it, or on its own.
      if (sent == 0 && reply.headApart && !co_await writeAll(s, out)) co_return false;
      const bool headHere = sent == 0 && !reply.headApart;
      const std::string prefix =
          (headHere ? out : std::string()) + (chunked ? fmt::format("{:x}\r\n", n) : std::string());
      // Chunk size, data and line end go out as one gathered write, so a piece is not split into
      // three small ones. The strings behind the buffers are locals that outlive the await.
      const std::array<asio::const_buffer, 3> buffers = {
          asio::buffer(prefix), asio::buffer(data.data(), data.size()),
          asio::buffer(chunked ? std::string_view("\r\n") : std::string_view())};
      auto [ec, written] = co_await asio::async_write(s, buffers, kToken);
      (void)written;
      if (ec) co_return false;
      sent += n;
      if (!co_await sleepFor(s, reply.pieceDelay)) co_return false;
    }
    // If no piece was sent, because the body is empty or breaks off at 0, the head has not gone
    // out yet and is sent here.
    std::string tail = sent == 0 ? out : "";
    // A reply that breaks off ends here; the caller closes the connection.
    if (chunked && !reply.breakAfter) tail += "0\r\n\r\n";
    if (!tail.empty() && !co_await writeAll(s, tail)) co_return false;
    co_return true;
  }

  static asio::awaitable<void> shutdown(tcp::socket& s) {
    // Errors are ignored because the client may already have gone. The send side is shut down
    // before the socket is closed.
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
    co_return;
  }
#ifdef PORTWICK_TEST_TLS
  static asio::awaitable<void> shutdown(ssl::stream<tcp::socket>& s) {
    boost::system::error_code ec;
    s.next_layer().close(ec);
    co_return;
  }
#endif

  // Replaced by setHandler() while the server runs, so it is read under `mu`. The options stay as
  // constructed and need no lock.
  Handler handler;
  Options options;
#ifdef PORTWICK_TEST_TLS
  std::optional<ssl::context> tls;
#else
  std::optional<int> tls;  // never set
#endif
  asio::io_context io;
  // Built from `io` and `options`, so it must be declared after both. It binds and listens during
  // construction, so a client can connect before the accept loop runs.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address(options.host), 0)};
  std::mutex mu;
  std::condition_variable changed;
  // Filled only when options.record is set, whereas `received` counts requests either way.
  std::vector<ReceivedRequest> recorded;
  std::size_t received = 0;
  std::size_t accepted = 0;
  std::size_t closed = 0;
  std::thread thread;
};

LocalHttpServer::LocalHttpServer(Handler handler) : LocalHttpServer(std::move(handler), {}) {}

LocalHttpServer::LocalHttpServer(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  // The accept loop was spawned first, since run() would return at once without work. The thread
  // captures `this`, so the server object must not move while it runs.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LocalHttpServer::~LocalHttpServer() {
  // Stops without finishing open connections; their coroutines are destroyed with the context,
  // after the thread has ended.
  impl_->io.stop();
  impl_->thread.join();
}

std::string LocalHttpServer::address() const {
  const std::string& host = impl_->options.host;
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 8080
  // becomes "[::1]:8080".
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port_)
                                             : fmt::format("[{}]:{}", host, port_);
}

std::string LocalHttpServer::url(std::string_view path) const {
  return fmt::format("{}://{}{}", impl_->tls ? "https" : "http", address(), path);
}

void LocalHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::optional<ReceivedRequest> LocalHttpServer::waitRequest(std::size_t index,
                                                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The index counts from 0 across all connections. Without recording, this waits out the timeout
  // and gives nullopt.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() > index; })) {
    return std::nullopt;
  }
  // Returned by value, because the server thread may grow the vector as soon as the lock is
  // released.
  return impl_->recorded[index];
}

std::vector<ReceivedRequest> LocalHttpServer::requests() {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::size_t LocalHttpServer::requestCount() {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::size_t LocalHttpServer::connectionCount() {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool LocalHttpServer::waitClosedConnections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The count covers the server's whole life and never goes down, so `n` is a total and not a
  // number of new closings.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed >= n; });
}

#ifdef PORTWICK_TEST_TLS
// --- certificates ------------------------------------------------------------------------

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates from which values such as "hash" and "keyid:always" are
  // computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // Adds a copy at the end of the list, so the extension itself still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority; otherwise the result is a server certificate signed
// with the issuer's key.
Cert makeCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
              long serial) {
  Cert cert(X509_new());
  X509* x = cert.get();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, which tolerates a slightly slow clock, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  // Must come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  addExtension(x, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Takes the identifier from the issuer's own extension, so the authority must be complete
    // before it issues anything.
    addExtension(x, issuer, NID_authority_key_identifier, "keyid:always");
    addExtension(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, issuer, NID_key_usage, "critical,digitalSignature");
    addExtension(x, issuer, NID_ext_key_usage, "serverAuth");
    // Clients match the address or name they connect to against these entries, so other hosts fail
    // verification.
    addExtension(x, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signed last, because the signature covers every field and extension set above.
  check(X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

template <class Write>
std::string pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(write(bio) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCertificates makeTestCertificates() {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  check(caKey && serverKey, "key");
  Cert ca = makeCert("portwick test CA", caKey.get(), nullptr, nullptr, 1);
  Cert server = makeCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), 2);
  TestCertificates out;
  out.caPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.serverCertPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  out.serverKeyPem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  // Eight hex digits with leading zeros, the form OpenSSL expects in file names of a hashed
  // certificate folder: 0xab12 becomes "0000ab12".
  out.caSubjectHash = fmt::format(
      "{:08x}", X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, nullptr));
  return out;
}

#endif  // PORTWICK_TEST_TLS

}  // namespace portwick::test
