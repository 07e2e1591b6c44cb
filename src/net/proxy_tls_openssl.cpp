// The only source of the program that speaks TLS itself (the web requests' TLS is curl's):
// OpenSSL through Asio's stream, compiled once in portwick_asio_ssl, on every system.
#ifdef _WIN32
// clang-format off
#include <windows.h>  // before <wincrypt.h>, which needs it
#include <wincrypt.h>
// clang-format on
#endif
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/tasks.hpp"
#include "net/http_connect.hpp"
#include "net/loopback_pair.hpp"
#include "net/proxy_tls.hpp"
#include "net/socket_options.hpp"

namespace portwick::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using TLSStream = ssl::stream<tcp::socket>;

namespace {

// Bytes each direction of the relay moves at a time: a TLS record's worth.
constexpr std::size_t kRelayChunk = 16 * 1024;

// The value of `name`; "" when it is unset or empty.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Where the authorities that vouch for a proxy come from: each "" is the system's own.
struct Authorities {
  std::string file;  // SSL_CERT_FILE
  std::string dir;   // SSL_CERT_DIR
  friend bool operator==(const Authorities&, const Authorities&) = default;
};

#ifdef _WIN32
// The system's authorities on Windows are its certificate store's (the machine's and the
// user's trusted roots), not files: each one is added to the context's own store.
void addSystemAuthorities(SSL_CTX* native) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
      X509_free(cert);
    }
  }
  CertCloseStore(roots, 0);
}
// The store above stands for the system's folder as well.
void addSystemAuthorityFolder(SSL_CTX*) {}
#else
// Either of the system's two may be missing; the other still vouches. A folder is only
// looked in when a certificate is checked.
void addSystemAuthorities(SSL_CTX* native) {
  SSL_CTX_load_verify_file(native, X509_get_default_cert_file());
}
void addSystemAuthorityFolder(SSL_CTX* native) {
  SSL_CTX_load_verify_dir(native, X509_get_default_cert_dir());
}
#endif

Result<std::shared_ptr<ssl::context>> makeContext(const Authorities& from) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail(fmt::format("TLS: {}", e.what()));
  }
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (!from.file.empty()) {
    if (SSL_CTX_load_verify_file(native, from.file.c_str()) != 1) {
      ERR_clear_error();
      return fail(fmt::format("SSL_CERT_FILE {}: no certificates could be read", from.file));
    }
  } else {
    addSystemAuthorities(native);
  }
  if (!from.dir.empty()) {
    SSL_CTX_load_verify_dir(native, from.dir.c_str());
  } else {
    addSystemAuthorityFolder(native);
  }
  ERR_clear_error();
  return ctx;
}

// The context for the authorities that the variables name now. Reading the system's
// bundle takes milliseconds, and a tunnel dials a data connection per TCP visitor: it is
// made once and kept while the variables stay as they are (tests change them).
Result<std::shared_ptr<ssl::context>> clientContext() {
  struct Cache {
    std::mutex mu;
    Authorities madeFor;
    std::shared_ptr<ssl::context> made;
  };
  // Never destroyed: a context freed after OpenSSL's own clean-up at exit would crash.
  static Cache* const cache = new Cache;
  const Authorities wanted{envValue("SSL_CERT_FILE"), envValue("SSL_CERT_DIR")};
  std::lock_guard lock(cache->mu);
  if (!cache->made || cache->madeFor != wanted) {
    auto ctx = makeContext(wanted);
    if (!ctx) return ctx;
    cache->made = std::move(*ctx);
    cache->madeFor = wanted;
  }
  return cache->made;
}

// Asks for the proxy's certificate to be valid for `host`, and names the host to the proxy
// when it is a name (an address is never sent as a server name).
std::optional<Error> expectHost(TLSStream& tls, const std::string& host) {
  SSL* s = tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  error_code notAddress;
  asio::ip::make_address(host, notAddress);
  const bool ok = notAddress ? SSL_set_tlsext_host_name(s, host.c_str()) == 1 &&
                                   X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1
                             : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (!ok) {
    ERR_clear_error();
    return Error(fmt::format("TLS: cannot check a certificate for {}", host));
  }
  // The proxy speaks HTTP/1.1 inside: say so to one that serves more than one protocol.
  static constexpr unsigned char kHTTP11[] = "\x08http/1.1";
  SSL_set_alpn_protos(s, kHTTP11, sizeof kHTTP11 - 1);
  return std::nullopt;
}

// The proxy ended its side: with close_notify (eof) or by closing its connection without
// one (stream_truncated), which many servers do and which loses nothing already received.
bool endOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// A failure on the proxy's connection, in words.
std::string ioText(const error_code& ec) {
  if (endOfStream(ec)) return "the proxy closed the connection";
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's reason alone ("wrong version number"), without the library's name.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      return reason;
    }
  }
  return ec.message();
}

// Why the handshake failed: the certificate check's own reason when that was it.
std::string handshakeFailure(TLSStream& tls, const error_code& ec) {
  const long verified = SSL_get_verify_result(tls.native_handle());
  if (verified != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
  }
  return ioText(ec);
}

// Sends close_notify and completes once it is written, without waiting for the proxy's:
// the other direction goes on reading. (Asio's TLS shutdown also reads until the peer's
// close_notify, racing the reader for the proxy's bytes. With the peer's close_notify
// marked as received for the moment of the call, OpenSSL's shutdown only writes ours; the
// mark is taken back at once, as the step that makes the record runs within the call.)
template <class Token>
auto asyncSendCloseNotify(TLSStream& tls, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&tls](auto handler) {
        SSL* s = tls.native_handle();
        const int before = SSL_get_shutdown(s);
        SSL_set_shutdown(s, before | SSL_RECEIVED_SHUTDOWN);
        tls.async_shutdown(std::move(handler));
        SSL_set_shutdown(
            s, (SSL_get_shutdown(s) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
      },
      token);
}

// CONNECT `target` inside the TLS session; gives the bytes that came after the reply head,
// which are the server's.
asio::awaitable<Result<std::string>> connectInside(TLSStream& tls, const Proxy& proxy,
                                                   const std::string& target) {
  auto failed = [&](Error cause) {
    return fail(Error::wrap("CONNECT " + target, std::move(cause)));
  };
  const std::string request = connect::request(target, proxy);
  auto [wec, written] =
      co_await asio::async_write(tls, asio::buffer(request), as_tuple(use_awaitable));
  (void)written;
  if (wec) co_return failed(Error(ioText(wec)));

  std::string got;
  std::size_t searched = 0;  // where the search for the head's end goes on
  std::size_t total = 0;     // bytes of interim heads already passed
  std::array<char, 4096> chunk{};
  for (;;) {
    auto [rec, n] = co_await tls.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
    if (rec) co_return failed(Error(ioText(rec)));
    got.append(chunk.data(), n);
    for (;;) {
      const auto end = connect::headEnd(got, searched);
      if (total + (end ? *end : got.size()) > connect::kMaxReplyHead) {
        co_return failed(
            Error(fmt::format("reply head exceeds {} bytes", connect::kMaxReplyHead)));
      }
      if (!end) break;
      const std::string_view head = std::string_view(got).substr(0, *end);
      // An interim answer ("100 Continue") comes before the final one: read on past it.
      if (connect::isInterim(head)) {
        total += *end;
        got.erase(0, *end);
        searched = 0;
        continue;
      }
      if (auto refused = connect::refusal(head)) co_return failed(std::move(*refused));
      co_return got.substr(*end);
    }
    if (const auto lf = got.rfind('\n'); lf != std::string::npos) searched = lf + 1;
  }
}

// The TLS session to the proxy and the relay's end of the loopback pair.
struct Relay {
  Relay(std::shared_ptr<ssl::context> ctx, tcp::socket toProxy)
      : context(std::move(ctx)), tls(std::move(toProxy), *context), tunnelEnd(tls.get_executor()) {}

  // Ends both directions: each pump's wait fails.
  void closeBoth() {
    error_code ignored;
    tls.next_layer().close(ignored);
    tunnelEnd.close(ignored);
  }

  std::shared_ptr<ssl::context> context;  // first: it outlives the session
  TLSStream tls;
  tcp::socket tunnelEnd;
};

// The proxy's bytes to the caller, those that came with the CONNECT reply first.
asio::awaitable<void> proxyToCaller(Relay& r, std::string early) {
  if (!early.empty()) {
    auto [ec, n] = co_await asio::async_write(r.tunnelEnd, asio::buffer(early), as_tuple(use_awaitable));
    (void)n;
    if (ec) {
      r.closeBoth();
      co_return;
    }
  }
  std::vector<char> buffer(kRelayChunk);
  for (;;) {
    auto [rec, n] = co_await r.tls.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    if (endOfStream(rec)) {
      error_code ignored;
      r.tunnelEnd.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (rec) {
      r.closeBoth();
      co_return;
    }
    auto [wec, written] =
        co_await asio::async_write(r.tunnelEnd, asio::buffer(buffer.data(), n), as_tuple(use_awaitable));
    (void)written;
    if (wec) {
      r.closeBoth();
      co_return;
    }
  }
}

// The caller's bytes to the proxy.
asio::awaitable<void> callerToProxy(Relay& r) {
  std::vector<char> buffer(kRelayChunk);
  for (;;) {
    auto [rec, n] = co_await r.tunnelEnd.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    if (rec == asio::error::eof) {
      auto [sec] = co_await asyncSendCloseNotify(r.tls, as_tuple(use_awaitable));
      if (sec) r.closeBoth();
      co_return;
    }
    if (rec) {
      r.closeBoth();
      co_return;
    }
    auto [wec, written] =
        co_await asio::async_write(r.tls, asio::buffer(buffer.data(), n), as_tuple(use_awaitable));
    (void)written;
    if (wec) {
      r.closeBoth();
      co_return;
    }
  }
}

// Both directions, until both have ended; then the sockets close with the relay.
asio::awaitable<void> relayBoth(std::shared_ptr<Relay> r, std::string early) {
  using namespace asio::experimental::awaitable_operators;
  co_await (proxyToCaller(*r, std::move(early)) && callerToProxy(*r));
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connectOverTLS(tcp::socket toProxy, const Proxy& proxy,
                                                    const std::string& target,
                                                    std::chrono::seconds keepAlive) {
  auto context = clientContext();
  if (!context) co_return fail(std::move(context).error());
  auto relay = std::make_shared<Relay>(std::move(*context), std::move(toProxy));
  if (auto refused = expectHost(relay->tls, proxy.host)) co_return fail(std::move(*refused));
  auto [hec] =
      co_await relay->tls.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
  if (hec) co_return fail(Error::wrap("TLS handshake", Error(handshakeFailure(relay->tls, hec))));
  auto early = co_await connectInside(relay->tls, proxy, target);
  if (!early) co_return fail(std::move(early).error());

  auto pair = co_await loopbackPair();
  if (!pair) co_return fail(std::move(pair).error());
  auto& [callerEnd, relayEnd] = *pair;
  tuneSocket(callerEnd, keepAlive);
  tuneSocket(relayEnd, keepAlive);
  relay->tunnelEnd = std::move(relayEnd);
  spawnTask(co_await asio::this_coro::executor, relayBoth(std::move(relay), std::move(*early)));
  co_return std::move(callerEnd);
}

}  // namespace portwick::net
