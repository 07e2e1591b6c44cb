// Connecting through a proxy against scripted proxies on 127.0.0.1: what the proxy is
// sent, what the connection carries afterwards, and what each failure says.
#include "net/proxy_dial.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "common/tasks.hpp"
#include "net/http_connect.hpp"
#include "support/run_until.hpp"

namespace portwick::net {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A proxy that takes one connection and runs `script` on it, remembering what it read.
class ScriptedProxy {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&, std::string& received)>;

  ScriptedProxy(asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    spawnTask(io.get_executor(), [this, script = std::move(script)]() -> asio::awaitable<void> {
      auto [ec, s] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      socket_ = std::move(s);
      co_await script(socket_, received_);
    });
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::string& received() const { return received_; }

 private:
  tcp::acceptor acceptor_;
  tcp::socket socket_{acceptor_.get_executor()};
  std::string received_;
};

// Reads up to and including `delimiter`.
asio::awaitable<void> readUntil(tcp::socket& s, std::string& into, std::string_view delimiter) {
  auto buffer = asio::dynamic_buffer(into);
  co_await asio::async_read_until(s, buffer, delimiter, as_tuple(use_awaitable));
}

asio::awaitable<void> readExactly(tcp::socket& s, std::string& into, std::size_t n) {
  const std::size_t at = into.size();
  into.resize(at + n);
  co_await asio::async_read(s, asio::buffer(into.data() + at, n), as_tuple(use_awaitable));
}

asio::awaitable<void> send(tcp::socket& s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), as_tuple(use_awaitable));
}

// An HTTP proxy that reads the CONNECT head, then writes `reply` in pieces as given.
ScriptedProxy::Script connectReplying(std::vector<std::string> reply) {
  return [reply](tcp::socket& s, std::string& received) -> asio::awaitable<void> {
    co_await readUntil(s, received, "\r\n\r\n");
    for (const auto& piece : reply) co_await send(s, piece);
    // Then silence, the connection left open.
    std::string more;
    co_await readExactly(s, more, 1);
  };
}

Proxy proxyAt(const std::string& url, std::uint16_t port) {
  auto p = parseProxyURL(url + ":" + std::to_string(port));
  EXPECT_TRUE(p) << url;
  return *p;
}

// Runs dialThrough to completion, then reads `expect` bytes from the connection.
struct Dialed {
  Result<tcp::socket> socket = fail("not run");
  std::string first;  // the first bytes the connection carried
};

Dialed dialAndRead(asio::io_context& io, const std::optional<Proxy>& proxy, std::string addr,
                   std::size_t expect, std::chrono::milliseconds limit = 10s) {
  Dialed out;
  bool done = false;
  io.restart();
  spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    out.socket = co_await dialThrough(proxy, addr, 15s, limit);
    if (out.socket && expect > 0) co_await readExactly(*out.socket, out.first, expect);
    done = true;
  });
  test::runUntil(io, [&] { return done; });
  EXPECT_TRUE(done) << "the dial did not finish";
  return out;
}

TEST(ProxyDialTest, ConnectLeavesTheServersFirstBytesInTheConnection) {
  asio::io_context io;
  // The head's end and the server's first bytes come in one piece, then more in another.
  ScriptedProxy proxy(io, connectReplying({"HTTP/1.1 200 Connection established\r\n"
                                           "Proxy-agent: scripted\r",
                                           "\n\r\nHELLO", " WORLD"}));
  const Proxy p = proxyAt("http://user:p%40ss@127.0.0.1", proxy.port());
  auto dialed = dialAndRead(io, p, "control.example.com:9000", 11);
  ASSERT_TRUE(dialed.socket) << dialed.socket.error().text();
  EXPECT_EQ(dialed.first, "HELLO WORLD");
  EXPECT_EQ(proxy.received(), connect::request("control.example.com:9000", p))
      << "the name goes to the proxy unresolved";
  tcp::no_delay nd;
  dialed.socket->get_option(nd);
  EXPECT_TRUE(nd.value()) << "the socket is tuned as a direct one is";
}

// Interim answers ("100 Continue", "102 Processing") that a proxy sends first are read past,
// whole or in pieces, and the answer after them decides.
TEST(ProxyDialTest, InterimAnswersBeforeTheConnectReplyAreReadPast) {
  asio::io_context io;
  ScriptedProxy proxy(io, connectReplying({"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Pro",
                                           "cessing\r\n\r\n",
                                           "HTTP/1.1 200 Connection established\r\n\r\nHI"}));
  auto dialed = dialAndRead(io, proxyAt("http://127.0.0.1", proxy.port()), "127.0.0.1:9000", 2);
  ASSERT_TRUE(dialed.socket) << dialed.socket.error().text();
  EXPECT_EQ(dialed.first, "HI");

  asio::io_context io2;
  ScriptedProxy refusing(io2, connectReplying({"HTTP/1.1 100 Continue\r\n\r\n"
                                               "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}));
  auto refused =
      dialAndRead(io2, proxyAt("http://127.0.0.1", refusing.port()), "127.0.0.1:9000", 0);
  ASSERT_FALSE(refused.socket);
  EXPECT_EQ(refused.socket.error().text(),
            fmt::format("proxy http://127.0.0.1:{}: CONNECT 127.0.0.1:9000: 407 Proxy "
                        "Authentication Required",
                        refusing.port()));
}

TEST(ProxyDialTest, ConnectFailuresNameTheProxyAndTheCause) {
  const std::string big = "HTTP/1.1 200 OK\r\n" + std::string(70000, 'x');
  struct Case {
    std::vector<std::string> reply;
    std::string cause;
  };
  const Case cases[] = {
      {{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
        "Content-Length: 0\r\n\r\n"},
       "CONNECT 127.0.0.1:9000: 407 Proxy Authentication Required"},
      {{"HTTP/1.0 403 Forbidden\r\n\r\n<html>"}, "CONNECT 127.0.0.1:9000: 403 Forbidden"},
      {{big}, "CONNECT 127.0.0.1:9000: reply head exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedProxy proxy(io, connectReplying(c.reply));
    const Proxy p = proxyAt("http://user:secret@127.0.0.1", proxy.port());
    auto dialed = dialAndRead(io, p, "127.0.0.1:9000", 0);
    ASSERT_FALSE(dialed.socket);
    EXPECT_EQ(dialed.socket.error().text(),
              "proxy http://user@127.0.0.1:" + std::to_string(proxy.port()) + ": " + c.cause);
  }
}

TEST(ProxyDialTest, AProxyThatHangsUpOrStaysSilentOrIsDown) {
  asio::io_context io;
  ScriptedProxy closing(io, [](tcp::socket& s, std::string& received) -> asio::awaitable<void> {
    co_await readUntil(s, received, "\r\n\r\n");
    co_await send(s, "HTTP/1.1 200 OK\r\n");
    s.close();
  });
  auto closed = dialAndRead(io, proxyAt("http://127.0.0.1", closing.port()), "127.0.0.1:9000", 0);
  ASSERT_FALSE(closed.socket);
  EXPECT_EQ(closed.socket.error().text(),
            "proxy http://127.0.0.1:" + std::to_string(closing.port()) +
                ": CONNECT 127.0.0.1:9000: the proxy closed the connection");

  // The time limit covers the handshake.
  ScriptedProxy silent(io, connectReplying({}));
  auto hung =
      dialAndRead(io, proxyAt("socks5h://127.0.0.1", silent.port()), "127.0.0.1:9000", 0, 100ms);
  ASSERT_FALSE(hung.socket);
  EXPECT_EQ(hung.socket.error().text(),
            "proxy socks5h://127.0.0.1:" + std::to_string(silent.port()) +
                ": dial tcp 127.0.0.1:9000: i/o timeout");

  tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t goneAt = gone.local_endpoint().port();
  const std::string port = std::to_string(goneAt);
  gone.close();
  auto down = dialAndRead(io, proxyAt("http://u:secret@127.0.0.1", goneAt), "127.0.0.1:9000", 0);
  ASSERT_FALSE(down.socket);
  EXPECT_EQ(
      down.socket.error().text(),
      "proxy http://u@127.0.0.1:" + port + ": dial tcp 127.0.0.1:" + port + ": Connection refused");
}

// A SOCKS5 proxy that wants `user` and `password`, answers the CONNECT with `code` and a
// bound address given by name, and sends the server's first bytes right behind its reply.
ScriptedProxy::Script socksProxy(std::string user, std::string password, char code) {
  return [=](tcp::socket& s, std::string& received) -> asio::awaitable<void> {
    co_await readExactly(s, received, 2);
    co_await readExactly(s, received, static_cast<unsigned char>(received[1]));
    co_await send(s, "\x05\x02"s);
    co_await readExactly(s, received, 2);
    co_await readExactly(s, received, static_cast<unsigned char>(received.back()) + 1);
    co_await readExactly(s, received, static_cast<unsigned char>(received.back()));
    const std::string login = "\x01"s + char(user.size()) + user + char(password.size()) + password;
    const bool accepted = received.ends_with(login);
    std::string answer = "\x01\x01"s;
    if (accepted) answer[1] = 0;
    co_await send(s, std::move(answer));
    if (!accepted) co_return;
    // The request: version, command, reserved, address type, then the address and port.
    co_await readExactly(s, received, 4);
    const char type = received.back();
    if (type == 3) co_await readExactly(s, received, 1);
    const std::size_t rest = type == 1   ? 4
                             : type == 4 ? 16
                                         : static_cast<unsigned char>(received.back());
    co_await readExactly(s, received, rest + 2);
    co_await send(s, "\x05"s + code + "\x00\x03\x0d"s + "bound.example" + "\x1f\x90"s + "HELLO");
    std::string more;
    co_await readExactly(s, more, 1);
  };
}

TEST(ProxyDialTest, SOCKS5WithAPasswordLeavesTheServersBytesInTheConnection) {
  struct Case {
    std::string scheme;
    std::string addr;
    std::string asked;  // the address part of the CONNECT request
  };
  const Case cases[] = {
      // socks5h hands the name over; socks5 resolves it here (an IPv4 address first).
      {"socks5h", "localhost:9000", "\x03\x09localhost"s},
      {"socks5", "localhost:9000", "\x01\x7f\x00\x00\x01"s},
      {"socks5h", "127.0.0.2:9000", "\x01\x7f\x00\x00\x02"s},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedProxy proxy(io, socksProxy("u ser", "p@ss:w/rd", 0));
    const Proxy p = proxyAt(c.scheme + "://u%20ser:p%40ss%3Aw%2Frd@127.0.0.1", proxy.port());
    auto dialed = dialAndRead(io, p, c.addr, 5);
    ASSERT_TRUE(dialed.socket) << dialed.socket.error().text();
    EXPECT_EQ(dialed.first, "HELLO");
    EXPECT_EQ(proxy.received(), "\x05\x02\x00\x02"s + "\x01\x05u ser\x09p@ss:w/rd"s +
                                    "\x05\x01\x00"s + c.asked + "\x23\x28"s)
        << c.scheme << " " << c.addr;
  }
}

TEST(ProxyDialTest, SOCKS5Refusals) {
  struct Case {
    std::string url;
    char code;
    std::string error;  // after "proxy <display>: "
  };
  const Case cases[] = {
      {"socks5h://u%20ser:wrong@127.0.0.1", 0, "SOCKS5: authentication failed"},
      {"socks5h://u%20ser:pw@127.0.0.1", 5, "SOCKS5 CONNECT example.com:9000: connection refused"},
      {"socks5h://u%20ser:pw@127.0.0.1", 4, "SOCKS5 CONNECT example.com:9000: host unreachable"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedProxy proxy(io, socksProxy("u ser", "pw", c.code));
    const Proxy p = proxyAt(c.url, proxy.port());
    auto dialed = dialAndRead(io, p, "example.com:9000", 0);
    ASSERT_FALSE(dialed.socket);
    EXPECT_EQ(dialed.socket.error().text(), "proxy " + p.display() + ": " + c.error);
  }
}

}  // namespace
}  // namespace portwick::net
