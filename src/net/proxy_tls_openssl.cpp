// TLS to an https:// proxy (the web requests' TLS is curl's): OpenSSL through Asio's stream,
// compiled once in portwick_asio_ssl, on every system; what it trusts in tls_context.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "common/tasks.hpp"
#include "net/http_connect.hpp"
#include "net/loopback_pair.hpp"
#include "net/proxy_tls.hpp"
#include "net/socket_options.hpp"
#include "net/tls_context.hpp"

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

// A failure on the proxy's connection, in words.
std::string ioText(const error_code& ec) {
  return tlsIOText(ec, "the proxy closed the connection");
}

// The proxy ended its side: with close_notify (eof) or by closing its connection without
// one (stream_truncated), which many servers do and which loses nothing already received.
bool endOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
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
  auto context = tlsClientContext();
  if (!context) co_return fail(std::move(context).error());
  auto relay = std::make_shared<Relay>(std::move(*context), std::move(toProxy));
  if (auto refused = expectHost(relay->tls.native_handle(), proxy.host)) {
    co_return fail(std::move(*refused));
  }
  auto [hec] =
      co_await relay->tls.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
  if (hec) {
    co_return fail(
        Error::wrap("TLS handshake", Error(handshakeFailure(relay->tls.native_handle(), hec,
                                                            "the proxy closed the connection"))));
  }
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
