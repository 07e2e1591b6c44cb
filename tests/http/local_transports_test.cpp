// The local client over TLS against an in-process HTTPS service (bodies of any size both
// ways on kept connections, the reuse rules for connections that the service wrote more on
// or closed, what a failed handshake says) and over a unix-domain socket.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <thread>

#include "common/tasks.hpp"
#include "http/local_client.hpp"
#include "http/request_head.hpp"
#include "support/local_http_server.hpp"
#include "support/run_until.hpp"
#include "support/test_support.hpp"

namespace portwick::http::transports_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const test::TestCertificates& certificates() {
  static const test::TestCertificates certs = test::makeTestCertificates();
  return certs;
}

class LocalTransportsTest : public ::testing::Test {
 protected:
  LocalTransportsTest() { test::writeFile(dir_.path() + "/ca.pem", certificates().caPem); }

  std::unique_ptr<test::LocalHttpServer> service(test::LocalHttpServer::Handler handler) {
    test::LocalHttpServer::Options options;
    options.tls =
        test::LocalHttpServer::Tls{certificates().serverCertPem, certificates().serverKeyPem};
    return std::make_unique<test::LocalHttpServer>(std::move(handler), options);
  }

  // An HTTPS upstream at `address` that believes the test's authority.
  Upstream to(const std::string& address) const {
    Upstream u;
    u.kind = UpstreamKind::HTTPS;
    u.address = address;
    u.trust.caFile = dir_.path() + "/ca.pem";
    return u;
  }

  static LocalRequest request(const std::string& method, const std::string& target,
                              std::string body = {}) {
    RequestHead head(method, target);
    head.addTrusted("Host", "localhost");
    LocalRequest r;
    r.head = std::move(head).finish(body.empty() ? std::nullopt : std::optional(body.size()));
    r.body = std::move(body);
    r.headMethod = method == "HEAD";
    r.idempotent = isIdempotentMethod(method);
    return r;
  }

  Result<LocalResponse> exchange(LocalClient& client, LocalRequest r) {
    std::optional<Result<LocalResponse>> out;
    spawnTask(io_.get_executor(),
              [&]() -> asio::awaitable<void> { out = co_await client.exchange(std::move(r)); });
    EXPECT_TRUE(test::runUntil(
        io_, [&] { return out.has_value(); }, 20s));
    return out.value_or(fail("no outcome"));
  }

  test::TempDir dir_;
  asio::io_context io_;
};

TEST_F(LocalTransportsTest, BodiesOfAnySizeGoBothWaysOnOneKeptConnection) {
  auto https = service([](const test::ReceivedRequest& r) {
    test::Reply reply;
    if (r.target == "/big") reply.generatedBody = 3 << 20;
    if (r.target == "/chunked") {
      reply.body = test::patternBody(200000);
      reply.framing = test::Reply::Framing::kChunked;
      reply.piece = 7000;
    }
    if (r.target == "/upload") reply.body = fmt::format("got {}", r.body.size());
    return reply;
  });
  LocalClient client(to("127.0.0.1:" + std::to_string(https->port())));
  auto big = exchange(client, request("GET", "/big"));
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->body, test::patternBody(3 << 20));
  auto up = exchange(client, request("POST", "/upload", test::patternBody(5 << 20)));
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->body, fmt::format("got {}", 5 << 20));
  auto chunked = exchange(client, request("GET", "/chunked"));
  ASSERT_TRUE(chunked) << chunked.error().text();
  EXPECT_EQ(chunked->body, test::patternBody(200000));
  EXPECT_EQ(https->connectionCount(), 1u);
  EXPECT_EQ(client.idleConnections(), 1u);
}

// A connection on which the service wrote more than its answer (in a record of its own),
// or which it closed, is not used again: every request gets its own answer.
TEST_F(LocalTransportsTest, WhatTheServiceWroteBeyondAnAnswerReachesNoOtherRequest) {
  auto https = service([](const test::ReceivedRequest& r) {
    test::Reply reply;
    if (r.target == "/stray") {
      reply.rawHead = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";
      reply.body =
          "for stray"
          "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
      reply.piece = 9;  // the answer, then the stray answer in a record of its own
    } else if (r.target == "/close") {
      reply.body = "for close";
      reply.close = true;  // closed after the answer, without saying so
    } else {
      reply.body = "for " + r.target;
    }
    return reply;
  });
  LocalClient client(to("127.0.0.1:" + std::to_string(https->port())));
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"/stray", "for stray"}, {"/a", "for /a"}, {"/close", "for close"}, {"/b", "for /b"}};
  for (int round = 0; round < 3; ++round) {
    for (const auto& [target, body] : answers) {
      auto r = exchange(client, request("GET", target));
      ASSERT_TRUE(r) << target << ": " << r.error().text();
      EXPECT_EQ(r->body, body) << target;
    }
  }
  EXPECT_GE(https->connectionCount(), 6u) << "a new connection after each stray and closed one";
}

// A handshake that fails says why, in the words of its cause; one that never ends ends at
// the exchange's time limit.
TEST_F(LocalTransportsTest, FailedHandshakesSayWhy) {
  asio::io_context other;
  asio::ip::tcp::acceptor plain(other, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor closing(other, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor silent(other, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread services([&] {
    boost::system::error_code ec;
    // Plain HTTP answers what it cannot read as a request, as development servers do.
    auto s = plain.accept(ec);
    char hello[64];
    s.read_some(asio::buffer(hello), ec);
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
    s.close(ec);
    auto c = closing.accept(ec);  // accepted and closed at once
  });
  auto https = service({});

  Upstream untrusted = to("127.0.0.1:" + std::to_string(https->port()));
  untrusted.trust = {};
  LocalClientOptions quick;
  quick.timeout = 300ms;
  struct Case {
    Upstream upstream;
    std::string error;
  };
  const std::vector<Case> cases = {
      {to("127.0.0.1:" + std::to_string(plain.local_endpoint().port())),
       "TLS handshake: wrong version number"},
      {to("127.0.0.1:" + std::to_string(closing.local_endpoint().port())),
       "TLS handshake: the service closed the connection"},
      {untrusted,
       "TLS handshake: certificate verify failed: unable to get local issuer certificate"},
      {to("127.0.0.1:" + std::to_string(silent.local_endpoint().port())),
       "time limit of 300ms exceeded while awaiting the response head"},
  };
  for (const auto& c : cases) {
    LocalClient client(c.upstream, quick);
    auto r = exchange(client, request("GET", "/"));
    ASSERT_FALSE(r) << c.upstream.text();
    EXPECT_EQ(r.error().text(), c.error);
  }
  services.join();
}

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
// A service on a unix-domain socket: requests go and answers come as over TCP, a kept
// connection is used again, and one on which the service wrote beyond its answer is not.
TEST_F(LocalTransportsTest, UnixSocketsCarryRequestsAndKeepTheReuseRules) {
  namespace local = asio::local;
  const std::string path = dir_.path() + "/service.sock";
  asio::io_context serviceIo;
  local::stream_protocol::acceptor acceptor(serviceIo);
  boost::system::error_code ec;
  acceptor.open(local::stream_protocol(), ec);
  if (!ec) acceptor.bind(local::stream_protocol::endpoint(path), ec);
  if (!ec) acceptor.listen(8, ec);
  Upstream sock;
  sock.kind = UpstreamKind::Unix;
  sock.address = path;
  if (ec == asio::error::address_family_not_supported) {
    // A system without them: the client says so.
    LocalClient client(sock);
    auto r = exchange(client, request("GET", "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "dial unix " + path + ": unix sockets are not supported on this system");
    return;
  }
  ASSERT_FALSE(ec) << ec.message();
  std::atomic<int> accepted{0};
  // Answers each request with its target; after "/stray" it writes a second answer too.
  std::thread service([&] {
    for (int connection = 0; connection < 2; ++connection) {
      boost::system::error_code aec;
      local::stream_protocol::socket s = acceptor.accept(aec);
      if (aec) return;
      ++accepted;
      std::string buffer;
      for (;;) {
        const std::size_t n = asio::read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n", aec);
        if (aec) break;
        const std::string line = buffer.substr(0, buffer.find("\r\n"));
        buffer.erase(0, n);
        const std::string target = line.substr(4, line.rfind(' ') - 4);
        std::string answer =
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", target.size(), target);
        if (target == "/stray") answer += "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
        asio::write(s, asio::buffer(answer), aec);
        if (aec) break;
      }
    }
  });
  auto client = std::make_unique<LocalClient>(sock);
  for (const std::string target : {"/a", "/b", "/stray", "/c"}) {
    auto r = exchange(*client, request("GET", target));
    EXPECT_TRUE(r) << target << ": " << r.error().text();
    if (r) {
      EXPECT_EQ(r->body, target);
    }
  }
  EXPECT_EQ(accepted.load(), 2) << "one connection until the stray answer, then another";
  // The kept connection closes with the client; a service still waiting for its second
  // connection gets an empty one.
  client.reset();
  while (accepted.load() < 2) {
    local::stream_protocol::socket wake(serviceIo);
    boost::system::error_code ignored;
    wake.connect(local::stream_protocol::endpoint(path), ignored);
    if (ignored) break;
  }
  service.join();
}
#endif

}  // namespace
}  // namespace portwick::http::transports_test
