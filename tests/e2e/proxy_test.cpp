// portwick behind real proxies (tinyproxy for CONNECT, behind stunnel for CONNECT over TLS,
// microsocks for SOCKS5), against the built development server, all on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "support/edge.hpp"
#include "support/local_http_server.hpp"

// A namespace of its own: the end-to-end sources are compiled together.
namespace portwick::proxy_e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ClientHome;
using test::Edge;
using test::Process;

// The installed program `name`, or "" when it is not installed.
std::string installed(const std::string& name) {
  for (const char* dir :
       {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A port on 127.0.0.1 that nothing listens at (for a proxy to start on, or to stay down).
std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Whether something accepts connections at 127.0.0.1:`port`, waiting up to 5 s for it.
bool listening(std::uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 500; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    usleep(10000);
  }
  return false;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A proxy program on 127.0.0.1, its log being what it prints.
class RealProxy {
 public:
  enum class Kind { Tinyproxy, Microsocks };

  // Starts `kind` at `port`, wanting `user` and `password` when `user` is not empty; empty
  // `why` when it runs, else why not (not installed, did not start).
  RealProxy(Kind kind, std::uint16_t port, const std::string& user = {},
            const std::string& password = {})
      : port_(port) {
    const std::string program = installed(kind == Kind::Tinyproxy ? "tinyproxy" : "microsocks");
    if (program.empty()) {
      why_ = std::string(kind == Kind::Tinyproxy ? "tinyproxy" : "microsocks") +
             " is not installed (scripts/install-deps test installs it)";
      return;
    }
    std::vector<std::string> args{program};
    if (kind == Kind::Tinyproxy) {
      // No ConnectPort line: CONNECT to any port (the packaged configuration allows 443 and
      // 563 only). In the foreground, logging each connection and request to stderr.
      std::string config = "Port " + std::to_string(port) +
                           "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 600\nMaxClients 64\n"
                           "LogLevel Connect\n";
      if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
      test::writeFile(dir_.path() + "/tinyproxy.conf", config);
      args.insert(args.end(), {"-d", "-c", dir_.path() + "/tinyproxy.conf"});
    } else {
      args.insert(args.end(), {"-i", "127.0.0.1", "-p", std::to_string(port)});
      if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
    }
    process_ = std::make_unique<Process>(args, std::map<std::string, std::string>{});
    if (!listening(port)) why_ = program + " did not start:\n" + log();
  }

  const std::string& why() const { return why_; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& userinfo = {}) const {
    return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") +
           "127.0.0.1:" + std::to_string(port_);
  }
  std::string log() { return process_ ? process_->out() + process_->err() : ""; }
  // Waits until the log holds `needle` `n` times.
  bool waitLogCount(const std::string& needle, std::size_t n) {
    return process_->waitOutput([&](const std::string& out, const std::string& err) {
      return count(out + err, needle) >= n;
    });
  }

 private:
  std::uint16_t port_;
  test::TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string why_;
};

// stunnel at 127.0.0.1:`port`, TLS in front of 127.0.0.1:`behind`, with a certificate
// for 127.0.0.1 and localhost from a test authority that caFile() holds (for SSL_CERT_FILE).
class TLSFront {
 public:
  TLSFront(std::uint16_t port, std::uint16_t behind) : port_(port) {
    const std::string program = installed("stunnel4");
    if (program.empty()) {
      why_ = "stunnel4 is not installed (scripts/install-deps test installs it)";
      return;
    }
    const auto certs = test::makeTestCertificates();
    test::writeFile(caFile(), certs.caPem);
    test::writeFile(dir_.path() + "/cert.pem", certs.serverCertPem);
    test::writeFile(dir_.path() + "/key.pem", certs.serverKeyPem);
    // In the foreground, logging each connection to stderr; no pid file.
    test::writeFile(dir_.path() + "/stunnel.conf",
                    "foreground = yes\npid =\ndebug = notice\n[proxy]\naccept = 127.0.0.1:" +
                        std::to_string(port) + "\nconnect = 127.0.0.1:" + std::to_string(behind) +
                        "\ncert = " + dir_.path() + "/cert.pem\nkey = " + dir_.path() +
                        "/key.pem\n");
    process_ =
        std::make_unique<Process>(std::vector<std::string>{program, dir_.path() + "/stunnel.conf"},
                                  std::map<std::string, std::string>{});
    if (!listening(port)) why_ = program + " did not start:\n" + log();
  }

  const std::string& why() const { return why_; }
  std::string caFile() const { return dir_.path() + "/ca.pem"; }
  // The proxy's URL by a name that its certificate holds.
  std::string url(const std::string& userinfo = {}) const {
    return "https://" + (userinfo.empty() ? "" : userinfo + "@") +
           "localhost:" + std::to_string(port_);
  }
  std::string log() { return process_ ? process_->out() + process_->err() : ""; }

 private:
  std::uint16_t port_;
  test::TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string why_;
};

// The first word after `marker` in the tunnel's output, waiting for it.
std::string awaitBanner(Process& client, const std::string& marker) {
  client.waitOutput([&](const std::string& out, const std::string&) {
    const auto at = out.find(marker);
    return at != std::string::npos && out.find('\n', at + marker.size()) != std::string::npos;
  });
  return test::addressAfter(client.out(), marker);
}

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

struct ThroughCase {
  const char* name;
  RealProxy::Kind kind;
  std::string user, password;  // what the proxy wants
  std::string variable;        // where the client finds the proxy
  std::string scheme, userinfo;
  bool byName;           // the client names the server "localhost" (socks5h hands that name over)
  bool overTLS = false;  // stunnel in front of the proxy: the client speaks TLS to it
};

void PrintTo(const ThroughCase& c, std::ostream* os) { *os << c.name; }

class ProxyThroughTest : public ::testing::TestWithParam<ThroughCase> {};

// A tunnel of each kind through the proxy: the control connections and the TCP data
// connection go through it, the local services are reached directly.
TEST_P(ProxyThroughTest, EachKindOfTunnelGoesThroughTheProxy) {
  const ThroughCase& c = GetParam();
  RealProxy proxy(c.kind, freePort(), c.user, c.password);
  if (!proxy.why().empty()) GTEST_SKIP() << proxy.why();
  std::unique_ptr<TLSFront> front;
  if (c.overTLS) {
    front = std::make_unique<TLSFront>(freePort(), proxy.port());
    if (!front->why().empty()) GTEST_SKIP() << front->why();
  }
  Edge edge;
  ClientHome home;
  test::EchoService echo;
  test::LocalHttpServer site([](const test::ReceivedRequest&) { return test::Reply::text("hi"); });
  const std::string controlPort = std::to_string(portOf(edge.controlAddr()));
  const std::string server = (c.byName ? "localhost:" : "127.0.0.1:") + controlPort;
  auto env = home.env();
  env[c.variable] = proxy.url(c.scheme, c.userinfo);
  if (front) {
    env[c.variable] = front->url(c.userinfo);
    env["SSL_CERT_FILE"] = front->caFile();
  }
  auto start = [&](const std::string& kind, std::uint16_t port) {
    return std::make_unique<Process>(
        std::vector<std::string>{test::binaryPath("portwick"), kind, std::to_string(port),
                                 "--server", server, "--token", "dev"},
        env);
  };
  auto http = start("http", site.port());
  auto tcp = start("tcp", echo.tcpPort());
  auto udp = start("udp", echo.udpPort());
  const std::string url = awaitBanner(*http, "Tunnel active:\n");
  const std::string tcpAddress = awaitBanner(*tcp, "TCP tunnel active:\n");
  const std::string udpAddress = awaitBanner(*udp, "UDP tunnel active:\n");
  ASSERT_FALSE(url.empty() || tcpAddress.empty() || udpAddress.empty())
      << http->out() << tcp->out() << udp->out() << proxy.log() << edge.log()
      << (front ? front->log() : "");

  std::string error;
  auto page = test::visit("GET", url + "/", {}, &error);
  ASSERT_TRUE(page) << error;
  EXPECT_EQ(page->body, "hi");
  const std::string bytes = test::patternBody(std::size_t{1} << 20, 3);
  EXPECT_TRUE(test::tcpRoundTrip(portOf(tcpAddress), bytes, bytes.size()) == bytes)
      << "the echo comes back byte for byte through the proxy";
  auto datagram = test::udpRoundTrip(portOf(udpAddress), "ping");
  ASSERT_TRUE(datagram) << udp->out() << edge.log();
  EXPECT_EQ(*datagram, "ping");

  // Three control connections and one data connection, each to the server as the proxy
  // was asked for it: socks5 resolves the name here, socks5h leaves it to the proxy.
  const std::string asked = c.kind == RealProxy::Kind::Tinyproxy
                                ? "CONNECT 127.0.0.1:" + controlPort + " HTTP/1.1"
                            : c.scheme == "socks5" ? "connected to 127.0.0.1:" + controlPort
                                                   : "connected to localhost:" + controlPort;
  EXPECT_TRUE(proxy.waitLogCount(asked, 4)) << proxy.log();
  const std::string log = proxy.log();
  EXPECT_EQ(count(log, asked), 4u) << log;
  for (const auto port : {site.port(), echo.tcpPort(), echo.udpPort()}) {
    EXPECT_EQ(log.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << "the local side never goes through the proxy:\n"
        << log;
  }
  for (auto* client : {http.get(), tcp.get(), udp.get()}) {
    EXPECT_EQ(client->out().find("control connection lost"), std::string::npos) << client->out();
    if (!c.password.empty()) {
      EXPECT_EQ(client->out().find(c.password), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyThroughTest,
    ::testing::Values(ThroughCase{"tinyproxy", RealProxy::Kind::Tinyproxy, "", "", "HTTPS_PROXY",
                                  "http", "", false},
                      ThroughCase{"tinyproxyBasicAuth", RealProxy::Kind::Tinyproxy, "user",
                                  "s3cret", "https_proxy", "http", "user:s3cret", false},
                      // CONNECT with Basic credentials inside TLS.
                      ThroughCase{"tinyproxyBehindStunnel", RealProxy::Kind::Tinyproxy, "user",
                                  "s3cret", "HTTPS_PROXY", "https", "user:s3cret", false, true},
                      // A user and password that need escaping in the URL.
                      ThroughCase{"microsocksResolvingHere", RealProxy::Kind::Microsocks, "u ser",
                                  "p@ss:w/rd", "ALL_PROXY", "socks5", "u%20ser:p%40ss%3Aw%2Frd",
                                  true},
                      ThroughCase{"microsocksResolvingThere", RealProxy::Kind::Microsocks, "", "",
                                  "all_proxy", "socks5h", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Waits for `n` lines of the tunnel that say `line`.
bool awaitLines(Process& client, const std::string& line, std::size_t n) {
  return client.waitOutput(
      [&](const std::string& out, const std::string&) { return count(out, line) >= n; }, 15s);
}

TEST(ProxyRefusalTest, AWrongPasswordIsSaidWithoutThePassword) {
  Edge edge;
  ClientHome home;
  // The proxy's own status line: tinyproxy asks for credentials with 407 and refuses wrong
  // ones with 401.
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(portOf(edge.controlAddr()));
  struct Case {
    RealProxy::Kind kind;
    std::string scheme, userinfo;
    std::string cause;  // after "proxy <url without the password>: "
  };
  const Case cases[] = {
      {RealProxy::Kind::Tinyproxy, "http", "user:wrong", connect + ": 401 Unauthorized"},
      {RealProxy::Kind::Tinyproxy, "http", "", connect + ": 407 Proxy Authentication Required"},
      {RealProxy::Kind::Microsocks, "socks5h", "user:wrong", "SOCKS5: authentication failed"},
      {RealProxy::Kind::Microsocks, "socks5", "",
       "SOCKS5: no acceptable authentication method (the proxy URL has no user)"},
  };
  for (const auto& c : cases) {
    RealProxy proxy(c.kind, freePort(), "user", "s3cret");
    if (!proxy.why().empty()) GTEST_SKIP() << proxy.why();
    auto env = home.env();
    env["HTTPS_PROXY"] = proxy.url(c.scheme, c.userinfo);
    Process client({test::binaryPath("portwick"), "tcp", "25565", "--server", edge.controlAddr(),
                    "--token", "dev"},
                   env);
    const std::string shown = proxy.url(c.scheme, c.userinfo.empty() ? "" : "user");
    const std::string line = "control connection lost: proxy " + shown + ": " + c.cause + "\n";
    EXPECT_TRUE(awaitLines(client, line, 1)) << client.out() << proxy.log();
    EXPECT_EQ(client.out().find("wrong"), std::string::npos) << client.out();
    EXPECT_EQ(client.out().find("active"), std::string::npos) << client.out();
  }
}

// The session retries through the proxy as it does without: down at first, then up.
TEST(ProxyRefusalTest, AProxyThatIsDownIsRetriedUntilItIsUp) {
  if (installed("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed";
  Edge edge;
  ClientHome home;
  // Held (bound, never listening) until the proxy starts there: refused until then, and no
  // other program's meanwhile.
  auto held = std::make_unique<test::RefusingPort>();
  const std::uint16_t port = held->port();
  const std::string url = "http://user@127.0.0.1:" + std::to_string(port);
  auto env = home.env();
  env["HTTPS_PROXY"] = "http://user:s3cret@127.0.0.1:" + std::to_string(port);
  Process client({test::binaryPath("portwick"), "tcp", "25565", "--server", edge.controlAddr(),
                  "--token", "dev"},
                 env);
  const std::string down = "control connection lost: proxy " + url +
                           ": dial tcp 127.0.0.1:" + std::to_string(port) +
                           ": Connection refused\n";
  ASSERT_TRUE(awaitLines(client, down, 2)) << client.out();

  held.reset();
  RealProxy proxy(RealProxy::Kind::Tinyproxy, port, "user", "s3cret");
  ASSERT_TRUE(proxy.why().empty()) << proxy.why();
  EXPECT_FALSE(awaitBanner(client, "TCP tunnel active:\n").empty()) << client.out() << proxy.log();
  EXPECT_TRUE(edge.waitLog("registered tcp"));
  EXPECT_EQ(client.out().find("s3cret"), std::string::npos) << client.out();
}

// An https:// proxy whose certificate no authority that the client trusts has signed.
TEST(ProxyRefusalTest, AnUntrustedCertificateIsSaidWithoutThePassword) {
  TLSFront front(freePort(), freePort());
  if (!front.why().empty()) GTEST_SKIP() << front.why();
  Edge edge;
  ClientHome home;
  auto env = home.env();
  env["HTTPS_PROXY"] = front.url("user:s3cret");
  Process client({test::binaryPath("portwick"), "tcp", "25565", "--server", edge.controlAddr(),
                  "--token", "dev"},
                 env);
  const std::string line = "control connection lost: proxy " + front.url("user") +
                           ": TLS handshake: certificate verify failed: unable to get local "
                           "issuer certificate\n";
  EXPECT_TRUE(awaitLines(client, line, 1)) << client.out() << front.log();
  EXPECT_EQ(client.out().find("s3cret"), std::string::npos) << client.out();
  EXPECT_EQ(client.out().find("active"), std::string::npos) << client.out();
}

// A server that NO_PROXY names is reached directly, whatever the proxy variables say.
TEST(ProxyRefusalTest, NoProxyGoesDirect) {
  Edge edge;
  ClientHome home;
  auto env = home.env();
  env["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(freePort());
  env["NO_PROXY"] = "example.com, 127.0.0.0/8";
  Process client({test::binaryPath("portwick"), "tcp", "25565", "--server", edge.controlAddr(),
                  "--token", "dev"},
                 env);
  EXPECT_FALSE(awaitBanner(client, "TCP tunnel active:\n").empty()) << client.out();
  EXPECT_EQ(client.out().find("control connection lost"), std::string::npos) << client.out();
}

// portwick doctor through a real proxy that wants a password: the proxy answers, the
// connection to the control server and the registration go through it, and the password
// is never shown.
TEST(ProxyDoctorTest, EveryCheckPassesThroughAProxy) {
  if (installed("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed";
  Edge edge;
  ClientHome home;
  RealProxy proxy(RealProxy::Kind::Tinyproxy, freePort(), "user", "s3cret");
  ASSERT_TRUE(proxy.why().empty()) << proxy.why();
  auto env = home.env();
  env["HTTPS_PROXY"] = proxy.url("http", "user:s3cret");
  Process doctor({test::binaryPath("portwick"), "doctor", "--server", edge.controlAddr(), "--token",
                  "dev", "--api-url", edge.apiURL()},
                 env);
  EXPECT_EQ(doctor.wait(30s), 0) << doctor.out() << doctor.err();
  const std::string out = doctor.out();
  EXPECT_NE(out.find("\nok    proxy: " + proxy.url("http", "user") +
                     " (HTTPS_PROXY) accepts connections ("),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nok    connect: " + edge.controlAddr() + " in "), std::string::npos) << out;
  EXPECT_NE(out.find(" through the proxy\nok    register: registered http "), std::string::npos)
      << out;
  EXPECT_TRUE(proxy.waitLogCount("CONNECT", 1)) << proxy.log();
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

// A proxy variable that cannot be used stops the tunnel command at once.
TEST(ProxyRefusalTest, AnUnusableProxyVariableIsRefusedAtStart) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"HTTPS_PROXY", "socks4://127.0.0.1:1080"}},
       "portwick: HTTPS_PROXY: unsupported proxy scheme \"socks4\"\n"},
      {{{"ALL_PROXY", "http://user:s3%zzcret@127.0.0.1"}},
       "portwick: ALL_PROXY: invalid URL escape in the proxy URL's user or password\n"},
  };
  ClientHome home;
  for (const auto& [vars, want] : cases) {
    auto env = home.env();
    env.insert(vars.begin(), vars.end());
    Process client(
        {test::binaryPath("portwick"), "tcp", "25565", "--server", "127.0.0.1:1", "--token", "dev"},
        env);
    EXPECT_EQ(client.wait(), 1);
    EXPECT_EQ(client.err(), want);
    EXPECT_EQ(client.out(), "");
  }
}

}  // namespace
}  // namespace portwick::proxy_e2e
