// Who gets in, with the built portwick and portwick-devserver on loopback: credentials that
// curl sends and that htpasswd and mkpasswd hashed, address rules for visitors that come from
// addresses of their own (127.0.0.2, ::1), and the PROXY protocol as nginx and HAProxy read
// it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <thread>

#include "support/edge.hpp"
#include "support/local_http_server.hpp"
#include "support/real_services.hpp"

namespace portwick {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::ClientHome;
using test::Edge;
using ::testing::HasSubstr;
using ::testing::Not;

// Whether this machine lets a socket bind `address` (127.0.0.2 and ::1 are not everywhere).
bool canBind(const std::string& address) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(address);
  s.open(a.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec) s.bind({a, 0}, ec);
  return !ec;
}

// The output of a program run to its end; `line`: its one line, without the line end.
std::string run(std::vector<std::string> argv, bool line = true) {
  test::Process p(std::move(argv), {});
  EXPECT_EQ(p.wait(30s), 0) << p.err();
  std::string out = p.out();
  while (line && !out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// What curl got back: the status, the head as text and the body.
struct Answer {
  int status = 0;
  std::string head, body;
};

Answer curl(const std::string& url, std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "30", "-g"};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back(url);
  const std::string out = run(std::move(argv), false);
  Answer a;
  const auto split = out.find("\r\n\r\n");
  a.head = out.substr(0, split);
  a.body = split == std::string::npos ? "" : out.substr(split + 4);
  if (a.head.starts_with("HTTP/")) a.status = std::stoi(a.head.substr(a.head.find(' ') + 1, 3));
  return a;
}

// A visitor that connects from `from` to `to`:`port`, writes `bytes` while it reads, and
// reads until `expect` bytes have come or the stream ends.
struct Visit {
  std::uint16_t port = 0;  // the visitor's own
  bool connected = false;
  std::string received;
};

Visit tcpVisit(const std::string& from, const std::string& to, std::uint16_t port,
               const std::string& bytes, std::size_t expect) {
  asio::io_context io;
  Visit v;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(io);
        const auto source = asio::ip::make_address(from);
        s.open(source.is_v4() ? tcp::v4() : tcp::v6());
        s.bind({source, 0});
        v.port = s.local_endpoint().port();
        auto [ec] =
            co_await s.async_connect({asio::ip::make_address(to), port}, as_tuple(use_awaitable));
        if (ec) co_return;
        v.connected = true;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              co_await asio::async_write(s, asio::buffer(bytes), as_tuple(use_awaitable));
            },
            asio::detached);
        std::vector<char> buf(std::size_t{64} << 10);
        while (v.received.size() < expect) {
          auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
          v.received.append(buf.data(), n);
          if (rec) break;
        }
        boost::system::error_code ignored;
        s.close(ignored);
      },
      asio::detached);
  io.run_for(60s);
  return v;
}

// One datagram from `from` to 127.0.0.1:`port` and the answer, if one comes within `limit`.
std::optional<std::string> udpVisit(const std::string& from, std::uint16_t port,
                                    const std::string& datagram, std::chrono::milliseconds limit) {
  asio::io_context io;
  std::optional<std::string> answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        udp::socket s(io, udp::endpoint(asio::ip::make_address(from), 0));
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        co_await s.async_send(asio::buffer(datagram), as_tuple(use_awaitable));
        std::string buf(65536, '\0');
        auto [ec, n] = co_await s.async_receive(asio::buffer(buf), as_tuple(use_awaitable));
        if (!ec) answer = buf.substr(0, n);
      },
      asio::detached);
  io.run_for(limit);
  return answer;
}

// The public address a tunnel's banner shows, once it has.
std::string publicAddress(test::Process& client, const std::string& marker = "active:\n") {
  client.waitOutput([&](const std::string& out, const std::string&) {
    const auto at = out.find(marker);
    return at != std::string::npos && out.find('\n', at + marker.size()) != std::string::npos;
  });
  return test::addressAfter(client.out(), marker);
}

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

std::vector<std::string> tunnelArgs(std::vector<std::string> args, const Edge& edge) {
  args.insert(args.end(), {"--server", edge.controlAddr(), "--token", "dev"});
  return args;
}

// Flags that cannot work end the command before anything connects, with one line.
TEST(AccessTest, FlagsThatCannotWorkAreRefusedAtOnce) {
  ClientHome home;
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"http", "3000", "--basic-auth", "web:short"},
       "--basic-auth entry 1 (user \"web\"): the password is shorter than 8 characters\n"},
      {{"http", "3000", "--basic-auth", "nocolon"}, "--basic-auth entry 1: not user:password\n"},
      {{"tcp", "3000", "--basic-auth", "web:correct horse"},
       "--basic-auth is only supported for HTTP tunnels\n"},
      {{"udp", "3000", "--pass-auth"}, "--basic-auth is only supported for HTTP tunnels\n"},
      {{"http", "3000", "--proxy-protocol", "1"},
       "--proxy-protocol is only supported for TCP tunnels\n"},
      {{"minecraft", "3000", "--proxy-protocol", "v2"}, "--proxy-protocol is \"v2\": use 1 or 2\n"},
      {{"udp", "3000", "--allow", "10.0.0.300"},
       "--allow: invalid address or network \"10.0.0.300\"\n"},
      {{"tcp", "3000", "--deny", "10.0.0.0/8", "--deny", "::1/129"},
       "--deny: prefix length 129 is longer than 128 bits in \"::1/129\"\n"},
  };
  for (const auto& c : cases) {
    auto client = home.start(c.args);
    EXPECT_EQ(client->wait(), 1) << c.args[2];
    EXPECT_EQ(client->err(), c.error);
    EXPECT_EQ(client->out(), "");
  }
}

// Credentials that curl sends, against passwords that htpasswd -B (bcrypt) and mkpasswd
// (yescrypt) hashed and a plain one, in a tunnels file: the service sees only the requests
// that carry them, without them; the rest get 401 and a challenge from portwick itself, and
// the log says so without a word of any password.
TEST(AccessTest, BasicAuthWithCurlAndHashesOfHtpasswdAndMkpasswd) {
  const std::string htpasswd = test::findProgram({"/usr/bin/htpasswd"});
  const std::string mkpasswd = test::findProgram({"/usr/bin/mkpasswd"});
  if (htpasswd.empty() || mkpasswd.empty() || test::findProgram({"/usr/bin/curl"}).empty()) {
    GTEST_SKIP() << "htpasswd, mkpasswd or curl is not installed (scripts/install-deps test)";
  }
  const std::string bcrypt = run({htpasswd, "-nbB", "web", "pass word 1"});
  const std::string yescrypt = run({mkpasswd, "-m", "yescrypt", "pass word 2"});
  ASSERT_TRUE(bcrypt.starts_with("web:$2y$")) << bcrypt;
  ASSERT_TRUE(yescrypt.starts_with("$y$")) << yescrypt;

  Edge edge;
  ClientHome home;
  test::LocalHttpServer site;
  const std::string path = home.path() + "/tunnels.toml";
  test::writeFile(path, fmt::format(R"(server = "{}"
token = "dev"
log = "json"
[tunnels.web]
kind = "http"
local = {}
basic-auth = ["{}", "ops:{}", "dev:plain password"]
)",
                                    edge.controlAddr(), site.port(), bcrypt, yescrypt));
  std::filesystem::permissions(path, std::filesystem::perms(0600));
  auto client = home.start({"start", "--config", path});
  const std::string url = publicAddress(*client, "web: Tunnel active:\nweb:");
  ASSERT_TRUE(url.starts_with("http://")) << client->out() << client->err();

  const struct {
    std::vector<std::string> curlArgs;
    int status;
  } cases[] = {
      {{}, 401},
      {{"--user", "web:pass word 1"}, 200},
      {{"--user", "ops:pass word 2"}, 200},
      {{"--user", "dev:plain password"}, 200},
      {{"--user", "web:pass word 2"}, 401},
      {{"--user", "nobody:pass word 1"}, 401},
      {{"--user", "web:pass word 1"}, 200},  // remembered, as it was right
  };
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    const Answer a = curl(url + "/private", c.curlArgs);
    SCOPED_TRACE(c.curlArgs.empty() ? "no credentials" : c.curlArgs[1]);
    ASSERT_EQ(a.status, c.status) << a.head << a.body;
    if (c.status == 401) {
      EXPECT_THAT(a.head, HasSubstr("\r\nWww-Authenticate: Basic realm=\"portwick\""));
      EXPECT_EQ(a.body, "Unauthorized\n");
      continue;
    }
    auto seen = site.waitRequest(forwarded++);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->count("Authorization"), 0u) << "the credentials stay with portwick";
  }
  EXPECT_EQ(site.requestCount(), forwarded);
  ASSERT_TRUE(client->waitOutput([](const std::string&, const std::string& err) {
    std::size_t n = 0;
    for (auto at = err.find("\"event\":\"refused\""); at != std::string::npos;
         at = err.find("\"event\":\"refused\"", at + 1)) {
      ++n;
    }
    return n == 3;
  })) << client->err();
  EXPECT_THAT(client->err(),
              HasSubstr(R"("event":"refused","tunnel":"web","kind":"http","reason":"auth",)"
                        R"("address":"127.0.0.1","method":"GET","path":"/private","status":401})"));
  for (const std::string& text : {client->out(), client->err()}) {
    EXPECT_THAT(text, Not(HasSubstr("pass word"))) << "never a password";
    EXPECT_THAT(text, Not(HasSubstr("plain password")));
  }
}

// Every kind of tunnel lets in the visitors whose address its rules allow, by the address
// the edge reports (here the visitor's own loopback address): an HTTP request from
// elsewhere gets 403, however its X-Forwarded-For begins; a TCP connection from a denied
// address is rejected before the service sees it; a UDP datagram from elsewhere is dropped.
TEST(AccessTest, AddressRulesForEveryKindOfTunnel) {
  if (!canBind("127.0.0.2") || !canBind("127.0.0.3")) GTEST_SKIP() << "no 127.0.0.2 here";
  if (test::findProgram({"/usr/bin/curl"}).empty()) GTEST_SKIP() << "curl is not installed";
  Edge edge;
  ClientHome home;
  test::LocalHttpServer site;
  test::EchoService echo;

  auto web = home.start(
      tunnelArgs({"http", std::to_string(site.port()), "--allow", "127.0.0.2/32"}, edge));
  const std::string url = publicAddress(*web);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << web->out() << web->err();
  EXPECT_EQ(curl(url + "/in", {"--interface", "127.0.0.2"}).status, 200);
  const Answer elsewhere = curl(url + "/out");
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.body, "Forbidden\n");
  EXPECT_EQ(curl(url + "/forged", {"-H", "X-Forwarded-For: 127.0.0.2"}).status, 403)
      << "the visitor's own entries do not count";
  ASSERT_EQ(site.requestCount(), 1u);
  EXPECT_EQ(site.waitRequest(0)->target, "/in");

  auto game = home.start(tunnelArgs(
      {"tcp", std::to_string(echo.tcpPort()), "--allow", "127.0.0.0/8", "--deny", "127.0.0.3"},
      edge));
  const std::uint16_t tcpPort = portOf(publicAddress(*game));
  const Visit in = tcpVisit("127.0.0.2", "127.0.0.1", tcpPort, "hello", 5);
  EXPECT_EQ(in.received, "hello");
  const Visit out = tcpVisit("127.0.0.3", "127.0.0.1", tcpPort, "hello", 5);
  EXPECT_TRUE(out.connected);
  EXPECT_EQ(out.received, "") << "the stream ends without a byte";
  EXPECT_TRUE(edge.waitLog("rejected by the client: refused by the tunnel's address rules (deny)"))
      << edge.log();
  EXPECT_THAT(game->out(), Not(HasSubstr("rejected"))) << "no line per refused visitor";

  auto env = home.env();
  auto dns = std::make_unique<test::Process>(
      std::vector<std::string>{test::binaryPath("portwick"), "udp", std::to_string(echo.udpPort()),
                               "--server", edge.controlAddr(), "--token", "dev", "--allow",
                               "127.0.0.2"},
      [&] {
        env["PORTWICK_LOG"] = "json";
        return env;
      }());
  const std::uint16_t udpPort = portOf(publicAddress(*dns));
  {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.send_to(asio::buffer(std::string("nope")), {asio::ip::make_address("127.0.0.1"), udpPort});
  }
  ASSERT_TRUE(dns->waitOutput([](const std::string&, const std::string& err) {
    return err.find("\"event\":\"refused\"") != std::string::npos;
  })) << dns->err();
  EXPECT_THAT(dns->err(),
              HasSubstr(R"("kind":"udp","reason":"not-allowed","address":"127.0.0.1",)"));
  EXPECT_EQ(udpVisit("127.0.0.2", udpPort, "ping", 10s), "ping");
}

// IPv6 visitors on ::1 meet IPv6 rules.
TEST(AccessTest, IPv6VisitorsMeetIPv6Rules) {
  if (!canBind("::1")) GTEST_SKIP() << "no IPv6 loopback here";
  if (test::findProgram({"/usr/bin/curl"}).empty()) GTEST_SKIP() << "curl is not installed";
  Edge edge({"--public-host", "::1"});
  ClientHome home;
  test::LocalHttpServer site;
  test::EchoService echo;
  auto web = home.start(tunnelArgs({"http", std::to_string(site.port()), "--deny", "::1"}, edge));
  const std::string url = publicAddress(*web);
  ASSERT_THAT(url, HasSubstr("[::1]")) << web->out() << web->err();
  EXPECT_EQ(curl(url + "/").status, 403);
  EXPECT_EQ(site.requestCount(), 0u);

  auto game =
      home.start(tunnelArgs({"tcp", std::to_string(echo.tcpPort()), "--allow", "::1/128"}, edge));
  const std::uint16_t port = portOf(publicAddress(*game));
  EXPECT_EQ(tcpVisit("::1", "::1", port, "hello", 5).received, "hello");
}

// nginx reads the visitor from the header of either version ($proxy_protocol_addr and
// _port), and a 20 MiB answer comes back whole behind it.
TEST(AccessTest, NginxReadsTheVisitorFromTheProxyHeader) {
  if (!canBind("127.0.0.2")) GTEST_SKIP() << "no 127.0.0.2 here";
  test::TempDir root;
  const std::string big = test::patternBody(std::size_t{20} << 20);
  test::writeFile(root.path() + "/big", big);
  std::string why;
  test::NginxOptions options;
  options.listenOptions = "proxy_protocol";
  options.logFormat = "$proxy_protocol_addr $proxy_protocol_port $status $request_uri";
  auto nginx = test::NginxServer::start(root.path(), why, options);
  if (!nginx) GTEST_SKIP() << why;
  Edge edge;
  ClientHome home;
  for (const char* version : {"1", "2"}) {
    SCOPED_TRACE(std::string("version ") + version);
    auto client = home.start(
        tunnelArgs({"tcp", std::to_string(nginx->port()), "--proxy-protocol", version}, edge));
    const std::uint16_t port = portOf(publicAddress(*client));
    ASSERT_NE(port, 0) << client->out() << client->err();
    const Visit v = tcpVisit("127.0.0.2", "127.0.0.1", port,
                             "GET /big HTTP/1.1\r\nHost: tunnel\r\nConnection: close\r\n\r\n",
                             std::string::npos);
    ASSERT_TRUE(v.received.starts_with("HTTP/1.1 200 OK\r\n")) << v.received.substr(0, 300);
    const auto body = v.received.find("\r\n\r\n");
    EXPECT_TRUE(body != std::string::npos && v.received.substr(body + 4) == big)
        << "the answer comes back whole: " << v.received.size() << " bytes";
    const std::string line = fmt::format("127.0.0.2 {} 200 /big\n", v.port);
    for (int i = 0; i < 500 && nginx->accessLog().find(line) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(nginx->accessLog(), HasSubstr(line));
    client->kill();
  }
}

// HAProxy (accept-proxy) reads the visitor from a version 2 header, and 20 MiB go to an echo
// service behind it and back intact.
TEST(AccessTest, HAProxyReadsTheVisitorFromAVersion2Header) {
  if (!canBind("127.0.0.2")) GTEST_SKIP() << "no 127.0.0.2 here";
  test::EchoService echo;
  std::string why;
  auto haproxy = test::HAProxyServer::start("127.0.0.1:" + std::to_string(echo.tcpPort()), why,
                                            "accept-proxy", "visitor %ci:%cp");
  if (!haproxy) GTEST_SKIP() << why;
  Edge edge;
  ClientHome home;
  auto client = home.start(
      tunnelArgs({"tcp", std::to_string(haproxy->port()), "--proxy-protocol", "2"}, edge));
  const std::uint16_t port = portOf(publicAddress(*client));
  ASSERT_NE(port, 0) << client->out() << client->err();
  const std::string stream = test::patternBody(std::size_t{20} << 20, 3);
  const Visit v = tcpVisit("127.0.0.2", "127.0.0.1", port, stream, stream.size());
  EXPECT_EQ(v.received.size(), stream.size());
  EXPECT_TRUE(v.received == stream) << "the stream comes back intact";
  EXPECT_TRUE(haproxy->waitLog(fmt::format("visitor 127.0.0.2:{}\n", v.port))) << haproxy->log();
}

}  // namespace
}  // namespace portwick
