// Connecting through an https:// proxy against in-process TLS proxies on 127.0.0.0/8: what
// the proxy is sent inside TLS, what the caller's plain socket carries both ways, how each
// direction ends, and what each failure says.
#include <gtest/gtest.h>

#ifdef PORTWICK_TEST_TLS
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <functional>

#include "common/tasks.hpp"
#include "net/http_connect.hpp"
#include "net/proxy_dial.hpp"
#include "net/proxy_tls.hpp"
#include "support/local_http_server.hpp"
#include "support/run_until.hpp"
#include "support/test_support.hpp"
#endif

#ifdef PORTWICK_TEST_TLS
// A namespace of its own: the unit test sources are compiled together.
namespace portwick::net::tls_proxy_test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using TLSStream = ssl::stream<tcp::socket>;
using namespace std::chrono_literals;

const test::TestCertificates& certificates() {
  static const test::TestCertificates certs = test::makeTestCertificates();
  return certs;
}

// A TLS proxy at `address` that takes one connection, completes the handshake with the
// test certificate (for 127.0.0.1 and localhost) and runs `script` on the session.
class TLSProxy {
 public:
  using Script = std::function<asio::awaitable<void>(TLSStream&, TLSProxy&)>;

  TLSProxy(asio::io_context& io, Script script, const std::string& address = "127.0.0.1")
      : acceptor_(io, tcp::endpoint(asio::ip::make_address(address), 0)) {
    context_.use_certificate_chain(asio::buffer(certificates().serverCertPem));
    context_.use_private_key(asio::buffer(certificates().serverKeyPem), ssl::context::pem);
    spawnTask(io.get_executor(), [this, script = std::move(script)]() -> asio::awaitable<void> {
      auto [ec, s] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      stream_.emplace(std::move(s), context_);
      auto [hec] =
          co_await stream_->async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
      if (!hec) co_await script(*stream_, *this);
    });
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::string received;          // the CONNECT head
  std::string echoEnded;         // how the echo's reading ended: "close_notify" or the error
  bool connectionEnded = false;  // the client closed the TCP connection after the TLS ends

 private:
  ssl::context context_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::optional<TLSStream> stream_;
};

template <class Stream>
asio::awaitable<void> send(Stream& s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), as_tuple(use_awaitable));
}

// Reads the CONNECT head, then answers with `reply` in one write: one TLS record.
asio::awaitable<void> answerConnect(TLSStream& s, TLSProxy& p, std::string reply) {
  auto buffer = asio::dynamic_buffer(p.received);
  co_await asio::async_read_until(s, buffer, "\r\n\r\n", as_tuple(use_awaitable));
  co_await send(s, std::move(reply));
}

// Opens the tunnel with the server's first bytes in the reply's record, echoes what comes
// until the client's close_notify, then says "BYE", sends its own close_notify and waits
// for the client to close the connection.
asio::awaitable<void> echoProxy(TLSStream& s, TLSProxy& p) {
  co_await answerConnect(s, p, "HTTP/1.1 200 Connection established\r\n\r\nHELLO");
  std::vector<char> buffer(8192);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    if (ec) {
      p.echoEnded = ec == asio::error::eof ? "close_notify" : ec.message();
      break;
    }
    auto [wec, written] =
        co_await asio::async_write(s, asio::buffer(buffer.data(), n), as_tuple(use_awaitable));
    (void)written;
    if (wec) co_return;
  }
  co_await send(s, "BYE");
  // The client's close_notify has come: this one does not wait for another.
  co_await s.async_shutdown(as_tuple(use_awaitable));
  char byte = 0;
  auto [ec, n] =
      co_await s.next_layer().async_read_some(asio::buffer(&byte, 1), as_tuple(use_awaitable));
  (void)n;
  p.connectionEnded = ec == asio::error::eof;
}

// Runs `task` on `io`, then the loop until `also` holds too, for at most 10 s in all.
bool run(
    asio::io_context& io, std::function<asio::awaitable<void>()> task,
    const std::function<bool()>& also = [] { return true; }) {
  bool done = false;
  io.restart();  // a loop that ran out of work before stays stopped until then
  spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await task();
    done = true;
  });
  return test::runUntil(io, [&] { return done && also(); });
}

Proxy proxyAt(const std::string& url, std::uint16_t port) {
  auto p = parseProxyURL(url + ":" + std::to_string(port));
  EXPECT_TRUE(p) << url;
  return *p;
}

// Trusts the test authority alone, through SSL_CERT_FILE, as a user would.
class ProxyTLSTest : public ::testing::Test {
 protected:
  ProxyTLSTest() {
    test::writeFile(caFile_, certificates().caPem);
    std::filesystem::create_directory(emptyDir_);
  }

  test::TempDir dir_;
  std::string caFile_ = dir_.path() + "/ca.pem";
  std::string emptyDir_ = dir_.path() + "/empty";
  // The system's folder would not vouch for the test authority anyway; an empty one keeps
  // the cases about SSL_CERT_FILE alone.
  test::ScopedEnv file_{"SSL_CERT_FILE", caFile_.c_str()};
  test::ScopedEnv folder_{"SSL_CERT_DIR", emptyDir_.c_str()};
  asio::io_context io_;
};

TEST_F(ProxyTLSTest, CarriesTheServersBytesBothWaysFromTheFirst) {
  TLSProxy proxy(io_, echoProxy);
  const Proxy p = proxyAt("https://user:p%40ss@127.0.0.1", proxy.port());
  const std::string upload = test::patternBody(std::size_t{1} << 20, 7);
  Result<tcp::socket> socket = fail("not run");
  std::string first(5, '\0');
  std::string echoed(upload.size(), '\0');
  const bool finished = run(io_, [&]() -> asio::awaitable<void> {
    socket = co_await dialThrough(p, "control.example.com:9000", 15s, 10s);
    if (!socket) co_return;
    co_await asio::async_read(*socket, asio::buffer(first), as_tuple(use_awaitable));
    // Written and read at once: the echo comes back while the upload goes on.
    using namespace asio::experimental::awaitable_operators;
    co_await (asio::async_write(*socket, asio::buffer(upload), as_tuple(use_awaitable)) &&
              asio::async_read(*socket, asio::buffer(echoed), as_tuple(use_awaitable)));
  });
  ASSERT_TRUE(finished) << "the exchange did not finish";
  ASSERT_TRUE(socket) << socket.error().text();
  EXPECT_EQ(proxy.received, connect::request("control.example.com:9000", p))
      << "CONNECT with Basic credentials inside TLS";
  EXPECT_EQ(first, "HELLO") << "the bytes in the reply's record after its head";
  EXPECT_TRUE(echoed == upload) << "the echo differs from what was sent";
  tcp::no_delay nd;
  socket->get_option(nd);
  EXPECT_TRUE(nd.value()) << "the socket is tuned as a direct one is";
}

TEST_F(ProxyTLSTest, InterimAnswersBeforeTheConnectReplyAreReadPast) {
  TLSProxy proxy(io_, [](TLSStream& s, TLSProxy& p) -> asio::awaitable<void> {
    co_await answerConnect(s, p, "HTTP/1.1 100 Continue\r\n\r\n");
    co_await send(s, "HTTP/1.1 200 Connection established\r\n\r\nHELLO");
    std::string more(1, '\0');
    co_await asio::async_read(s, asio::buffer(more), as_tuple(use_awaitable));
  });
  const Proxy p = proxyAt("https://127.0.0.1", proxy.port());
  Result<tcp::socket> socket = fail("not run");
  std::string first(5, '\0');
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    socket = co_await dialThrough(p, "control.example.com:9000", 15s, 10s);
    if (socket) co_await asio::async_read(*socket, asio::buffer(first), as_tuple(use_awaitable));
  }));
  ASSERT_TRUE(socket) << socket.error().text();
  EXPECT_EQ(first, "HELLO");
}

TEST_F(ProxyTLSTest, EachDirectionEndsOnItsOwnThenTheRelayLetsGo) {
  TLSProxy proxy(io_, echoProxy);
  std::string tail;
  error_code ended;
  const bool finished = run(
      io_,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await dialThrough(proxyAt("https://localhost", proxy.port()),
                                           "127.0.0.1:9000", 15s, 10s);
        if (!socket) co_return;
        co_await send(*socket, "ping");
        // Our end of stream reaches the proxy as close_notify; its reply and its own
        // close_notify still come back.
        socket->shutdown(tcp::socket::shutdown_send);
        auto buffer = asio::dynamic_buffer(tail);
        auto [ec, n] = co_await asio::async_read(*socket, buffer, as_tuple(use_awaitable));
        (void)n;
        ended = ec;
        socket->close();
      },
      // The relay, both directions over, closes its connection to the proxy.
      [&] { return proxy.connectionEnded; });
  EXPECT_TRUE(finished) << "the exchange did not finish, or the relay held the proxy's connection";
  EXPECT_EQ(tail, "HELLOpingBYE");
  EXPECT_EQ(ended, asio::error::eof) << ended.message();
  EXPECT_EQ(proxy.echoEnded, "close_notify");
  EXPECT_TRUE(proxy.connectionEnded);
}

TEST_F(ProxyTLSTest, AFailureOnEitherSideClosesBoth) {
  // The proxy resets its connection once the tunnel carries something.
  TLSProxy proxy(io_, [](TLSStream& s, TLSProxy& p) -> asio::awaitable<void> {
    co_await answerConnect(s, p, "HTTP/1.1 200 OK\r\n\r\n");
    char byte = 0;
    co_await s.async_read_some(asio::buffer(&byte, 1), as_tuple(use_awaitable));
    s.next_layer().set_option(tcp::socket::linger(true, 0));
    s.next_layer().close();
  });
  error_code ended;
  const bool finished = run(io_, [&]() -> asio::awaitable<void> {
    auto socket = co_await dialThrough(proxyAt("https://127.0.0.1", proxy.port()), "127.0.0.1:9000",
                                       15s, 10s);
    if (!socket) co_return;
    co_await send(*socket, "x");
    char byte = 0;
    auto [ec, n] =
        co_await socket->async_read_some(asio::buffer(&byte, 1), as_tuple(use_awaitable));
    (void)n;
    ended = ec;
  });
  EXPECT_TRUE(finished) << "the caller's end stayed open";
  EXPECT_TRUE(ended) << "the caller's end carried a byte";
}

// A proxy that speaks plain TCP: it answers whatever comes with `reply`, or never answers
// when that is empty.
class PlainProxy {
 public:
  PlainProxy(asio::io_context& io, std::string reply)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    spawnTask(io.get_executor(), [this, reply = std::move(reply)]() -> asio::awaitable<void> {
      auto [ec, s] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      socket_ = std::move(s);
      std::array<char, 4096> hello{};
      co_await socket_.async_read_some(asio::buffer(hello), as_tuple(use_awaitable));
      if (!reply.empty()) co_await send(socket_, reply);
    });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  tcp::acceptor acceptor_;
  tcp::socket socket_{acceptor_.get_executor()};
};

TEST_F(ProxyTLSTest, FailuresNameTheProxyWithoutItsPasswordAndTheCause) {
  std::vector<std::shared_ptr<void>> proxies;
  auto tlsProxy = [&](TLSProxy::Script script, const std::string& address = "127.0.0.1") {
    auto p = std::make_shared<TLSProxy>(io_, std::move(script), address);
    proxies.push_back(p);
    return p->port();
  };
  auto plainProxy = [&](std::string reply) {
    auto p = std::make_shared<PlainProxy>(io_, std::move(reply));
    proxies.push_back(p);
    return p->port();
  };
  // Bound and never listening, for the whole test: refused, and no other program's.
  tcp::socket gone(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t goneAt = gone.local_endpoint().port();
  const std::string missing = dir_.path() + "/missing.pem";

  struct Case {
    std::string host;  // the proxy URL's host
    std::uint16_t port;
    std::string cause;                                 // after "proxy https://user@host:port: "
    std::optional<std::string> caFile = std::nullopt;  // SSL_CERT_FILE when not the test CA's
    std::chrono::milliseconds limit = 10s;
  };
  const Case cases[] = {
      // The test certificate is for 127.0.0.1 and localhost.
      {"127.0.0.2", tlsProxy(echoProxy, "127.0.0.2"),
       "TLS handshake: certificate verify failed: IP address mismatch"},
      // The system's authorities (on Windows its certificate store's) do not know the test
      // one.
      {"127.0.0.1", tlsProxy(echoProxy),
       "TLS handshake: certificate verify failed: unable to get local issuer certificate", ""},
      {"127.0.0.1", tlsProxy(echoProxy),
       "SSL_CERT_FILE " + missing + ": no certificates could be read", missing},
      {"localhost", tlsProxy([](TLSStream& s, TLSProxy& p) -> asio::awaitable<void> {
         co_await answerConnect(s, p, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
       }),
       "CONNECT 127.0.0.1:9000: 407 Proxy Authentication Required"},
      // An http:// proxy named as an https:// one.
      {"127.0.0.1", plainProxy("HTTP/1.1 400 Bad Request\r\n\r\n"),
       "TLS handshake: wrong version number"},
      {"127.0.0.1", plainProxy(""), "dial tcp 127.0.0.1:9000: i/o timeout", std::nullopt, 100ms},
      {"127.0.0.1", goneAt,
       "dial tcp 127.0.0.1:" + std::to_string(goneAt) + ": Connection refused"},
  };
  for (const auto& c : cases) {
    std::optional<test::ScopedEnv> trust;
    if (c.caFile) trust.emplace("SSL_CERT_FILE", c.caFile->empty() ? nullptr : c.caFile->c_str());
    const Proxy p = proxyAt("https://user:secret@" + c.host, c.port);
    Result<tcp::socket> socket = fail("not run");
    const bool finished = run(io_, [&]() -> asio::awaitable<void> {
      socket = co_await dialThrough(p, "127.0.0.1:9000", 15s, c.limit);
    });
    ASSERT_TRUE(finished) << c.cause;
    ASSERT_FALSE(socket) << c.cause;
    EXPECT_EQ(socket.error().text(), "proxy " + p.display() + ": " + c.cause);
  }
}

}  // namespace
}  // namespace portwick::net::tls_proxy_test
#endif  // PORTWICK_TEST_TLS
