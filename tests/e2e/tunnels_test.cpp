// portwick start with a tunnels file, against the built development server: several
// tunnels in one process, their lines, reloads under load, the agent API and what a service
// manager hears.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "protocol/message.hpp"
#include "support/edge.hpp"
#include "support/fake_control_server.hpp"
#include "support/local_http_server.hpp"
#include "support/promtool.hpp"

namespace portwick {
namespace {

using namespace std::chrono_literals;
using test::ClientHome;
using test::Edge;
using ::testing::HasSubstr;
using ::testing::Not;

// A tunnels file in the client's home, its owner's alone.
std::string writeTunnels(const ClientHome& home, const std::string& text) {
  const std::string path = home.path() + "/tunnels.toml";
  test::writeFile(path, text);
  std::filesystem::permissions(path, std::filesystem::perms(0600));
  return path;
}

// The lines of `text` that contain `needle`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The public address in "NAME:   ADDRESS -> ..." once it has been printed.
std::string addressOf(test::Process& client, const std::string& name) {
  const std::regex line(name + R"(:   (\S+) -> )");
  std::smatch m;
  client.waitOutput(
      [&](const std::string& out, const std::string&) { return std::regex_search(out, m, line); });
  const std::string out = client.out();
  return std::regex_search(out, m, line) ? m[1].str() : "";
}

std::uint16_t tunnelPort(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A notification socket, as a service manager opens one.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // The next message, within `limit`; "" after it.
  std::string next(std::chrono::milliseconds limit = 10s) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // Messages until one that starts with `prefix` (included); all of them.
  std::vector<std::string> until(const std::string& prefix) {
    std::vector<std::string> seen;
    for (std::string m = next(); !m.empty(); m = next()) {
      seen.push_back(m);
      if (m.starts_with(prefix)) break;
    }
    return seen;
  }

 private:
  test::TempDir dir_;
  std::string path_ = dir_.path() + "/notify";
  int fd_ = -1;
};

TEST(TunnelsFileTest, StartRunsEveryEnabledTunnelWithItsNameOnItsLines) {
  Edge edge;
  ClientHome home;
  test::LocalHttpServer site([](const test::ReceivedRequest&) { return test::Reply::text("web"); });
  test::EchoService echo;
  const std::string path = writeTunnels(
      home, fmt::format(R"(server = "{}"
token = "dev"

[tunnels.web]
kind = "http"
local = {}

[tunnels.game]
kind = "tcp"
local = "127.0.0.1:{}"

[tunnels.voice]
kind = "udp"
local = {}

[tunnels.off]
kind = "http"
local = 1
enabled = false
)",
                        edge.controlAddr(), site.port(), echo.tcpPort(), echo.udpPort()));
  auto client = home.start({"start", "--config", path});
  const std::string web = addressOf(*client, "web");
  const std::string game = addressOf(*client, "game");
  const std::string voice = addressOf(*client, "voice");
  ASSERT_FALSE(web.empty() || game.empty() || voice.empty()) << client->out() << client->err();
  const std::string out = client->out();
  EXPECT_THAT(out, HasSubstr("web: Tunnel active:\nweb:   " + web +
                             " -> http://127.0.0.1:" + std::to_string(site.port()) + "\n"));
  EXPECT_THAT(out, HasSubstr("game: TCP tunnel active:\ngame:   " + game +
                             " -> 127.0.0.1:" + std::to_string(echo.tcpPort()) + "\n"));
  EXPECT_THAT(out, HasSubstr("voice: UDP tunnel active:\nvoice:   " + voice +
                             " -> 127.0.0.1:" + std::to_string(echo.udpPort()) + "\n"));
  EXPECT_THAT(out, Not(HasSubstr("off:")));
  EXPECT_EQ(client->err(), "");

  std::string error;
  auto page = test::visit("GET", web + "/", {}, &error);
  ASSERT_TRUE(page) << error;
  EXPECT_EQ(page->body, "web");
  EXPECT_EQ(test::tcpRoundTrip(tunnelPort(game), "hello", 5), "hello");
  EXPECT_EQ(test::udpRoundTrip(tunnelPort(voice), "ping"), "ping");
  EXPECT_EQ(occurrences(edge.log(), ": registered "), 3u) << edge.log();

  // Named, a tunnel runs alone, enabled or not.
  client.reset();
  auto named = home.start({"start", "off", "--config", path, "web"});
  ASSERT_FALSE(addressOf(*named, "off").empty()) << named->out() << named->err();
  ASSERT_FALSE(addressOf(*named, "web").empty()) << named->out() << named->err();
  EXPECT_THAT(named->out(), Not(HasSubstr("game:")));
}

// A file that does not load ends the command before anything connects; config check says
// every problem, or each tunnel on a line.
TEST(TunnelsFileTest, AFileThatDoesNotLoadStopsTheStartBeforeAnyConnection) {
  Edge edge;
  ClientHome home;
  const std::string good = fmt::format(R"(server = "{}"
token = "dev"
[tunnels.web]
kind = "http"
local = 3000
domain = "app.example.com"
[tunnels.game]
kind = "minecraft"
local = "127.0.0.2:25565"
enabled = false
)",
                                       edge.controlAddr());
  std::string path = writeTunnels(home, good);
  auto check = home.start({"config", "check", "--config", path});
  EXPECT_EQ(check->wait(), 0) << check->err();
  EXPECT_EQ(check->out(), fmt::format("web   http       127.0.0.1:3000   {0}  app.example.com  "
                                      "enabled\n"
                                      "game  minecraft  127.0.0.2:25565  {0}  -                "
                                      "disabled\n",
                                      edge.controlAddr()));
  EXPECT_EQ(check->err(), "");

  path = writeTunnels(home, good + "token = \"s3cr3t-token\"\nlcoal = 1\n[tunnels.x]\n");
  for (auto args : {std::vector<std::string>{"config", "check", "--config", path},
                    std::vector<std::string>{"start", "--config", path}}) {
    auto refused = home.start(args);
    EXPECT_EQ(refused->wait(), 1) << args[0];
    EXPECT_EQ(refused->out(), "") << args[0];
    EXPECT_EQ(refused->err(), path + ":12:1: unknown key \"lcoal\" (tunnel \"game\")\n" + path +
                                  ":13:1: tunnel \"x\" has no kind: http, tcp, udp or minecraft\n" +
                                  path +
                                  ":13:1: tunnel \"x\" has no local: a port (3000) or "
                                  "\"host:port\"\n")
        << args[0];
  }
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  auto readable = home.start({"start", "--config", path});
  EXPECT_EQ(readable->wait(), 1);
  EXPECT_THAT(readable->err(), HasSubstr(path +
                                         ":2:9: token: others can read this file (mode "
                                         "0644); make it its owner's alone: chmod 600 " +
                                         path + "\n"));
  EXPECT_THAT(readable->err(), Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(occurrences(edge.log(), "registered"), 0u) << "nothing connected:\n" << edge.log();
}

// 50 reloads that add and remove a tunnel while visitors keep using another: not one of their
// requests fails, and the untouched tunnel keeps its control connection and address.
TEST(TunnelsFileTest, ReloadsUnderLoadLoseNothingOnAnUntouchedTunnel) {
  Edge edge;
  ClientHome home;
  test::LocalHttpServer site([](const test::ReceivedRequest&) { return test::Reply::text("ok"); },
                             {.record = false});
  const std::string base = fmt::format(
      "server = \"{}\"\ntoken = \"dev\"\nmetrics = \"127.0.0.1:0\"\n[tunnels.web]\nkind = "
      "\"http\"\nlocal = {}\n",
      edge.controlAddr(), site.port());
  const std::string path = writeTunnels(home, base);
  auto client = home.start({"start", "--config", path});
  const std::string web = addressOf(*client, "web");
  ASSERT_FALSE(web.empty()) << client->out() << client->err();
  const std::string api = test::addressAfter(client->err(), "portwick metrics: ");
  const std::string tunnels = api.substr(0, api.rfind('/')) + "/api/tunnels";
  const std::string before = test::visit("GET", tunnels)->body;

  // Visitors one after another for the whole run; each reload waits for the next of their
  // requests to have been answered, so that every reload falls among them.
  std::mutex mu;
  std::condition_variable answered;
  bool done = false;
  int served = 0, failed = 0;
  std::string firstFailure;
  std::thread visitors([&] {
    for (;;) {
      std::string error;
      auto reply = test::visit("GET", web + "/", {}, &error, 10s);
      std::lock_guard lock(mu);
      if (reply && reply->status == 200) {
        ++served;
      } else if (failed++ == 0) {
        firstFailure = reply ? std::to_string(reply->status) + " " + reply->body : error;
      }
      answered.notify_all();
      if (done) return;
    }
  });
  const auto nextAnswer = [&] {
    std::unique_lock lock(mu);
    const int seen = served + failed;
    return answered.wait_for(lock, 10s, [&] { return served + failed > seen; });
  };
  constexpr int kReloads = 50;
  for (int i = 1; i <= kReloads; ++i) {
    ASSERT_TRUE(nextAnswer());
    const std::string extra =
        i % 2 == 1 ? fmt::format("[tunnels.extra]\nkind = \"tcp\"\nlocal = {}\n", 40000 + i) : "";
    writeTunnels(home, base + extra);
    client->sendSignal(SIGHUP);
    ASSERT_TRUE(client->waitOutput([&](const std::string&, const std::string& err) {
      return occurrences(err, "portwick: reloaded: ") >= static_cast<std::size_t>(i);
    })) << client->err();
  }
  ASSERT_TRUE(nextAnswer());
  {
    std::lock_guard lock(mu);
    done = true;
  }
  visitors.join();
  EXPECT_EQ(failed, 0) << firstFailure;
  EXPECT_GT(served, kReloads);
  EXPECT_EQ(occurrences(client->err(), "portwick: reloaded: started extra; 1 unchanged\n"), 25u);
  EXPECT_EQ(occurrences(client->err(), "portwick: reloaded: stopped extra; 1 unchanged\n"), 25u);
  EXPECT_THAT(client->out(), Not(HasSubstr("web: control connection lost")));
  EXPECT_EQ(occurrences(edge.log(), "registered http"), 1u) << edge.log();
  // The same tunnel as before: registered once, up since then.
  const std::string after = test::visit("GET", tunnels)->body;
  EXPECT_EQ(after.substr(0, after.find("\"counters\"")),
            before.substr(0, before.find("\"counters\"")));
}

// Type=notify: READY=1 once every tunnel has had its first answer, one from an edge that is
// down included; RELOADING=1 and READY=1 around a reload; STOPPING=1, then the process ends
// by the signal.
TEST(TunnelsFileTest, AServiceManagerHearsReadyReloadingAndStopping) {
  Edge edge;
  ClientHome home;
  NotifySocket manager;
  std::string down;
  {
    test::FakeControlServer gone;
    down = gone.address();
  }
  const std::string path = writeTunnels(
      home, fmt::format("token = \"dev\"\n[tunnels.web]\nkind = \"http\"\nlocal = 1\nserver = "
                        "\"{}\"\n[tunnels.far]\nkind = \"tcp\"\nlocal = 2\nserver = \"{}\"\n",
                        edge.controlAddr(), down));
  auto env = home.env();
  env["NOTIFY_SOCKET"] = manager.path();
  test::Process client({test::binaryPath("portwick"), "start", "--config", path}, env);
  const auto start = manager.until("READY=1");
  ASSERT_FALSE(start.empty()) << client.out() << client.err();
  EXPECT_THAT(start.back(), ::testing::MatchesRegex("READY=1\nSTATUS=1 of 2 tunnels up; last "
                                                    "error: far: dial tcp .*refused"));
  ASSERT_FALSE(addressOf(client, "web").empty());

  client.sendSignal(SIGHUP);
  EXPECT_EQ(manager.next(), "RELOADING=1");
  EXPECT_THAT(manager.until("READY=1").back(), HasSubstr("READY=1\nSTATUS=1 of 2 tunnels up"));
  client.sendSignal(SIGTERM);
  EXPECT_EQ(manager.until("STOPPING=1").back(), "STOPPING=1");
  EXPECT_EQ(client.wait(), 128 + SIGTERM);
}

// The one-tunnel command tells a service manager the same, and its output stays its own.
TEST(TunnelsFileTest, TheOneTunnelCommandTellsAServiceManagerToo) {
  Edge edge;
  ClientHome home;
  NotifySocket manager;
  auto env = home.env();
  env["NOTIFY_SOCKET"] = manager.path();
  env["PORTWICK_NAME"] = "web";
  env["PORTWICK_LOG"] = "json";
  test::Process client({test::binaryPath("portwick"), "http", "8000", "--server",
                        edge.controlAddr(), "--token", "dev"},
                       env);
  EXPECT_EQ(manager.until("READY=1").back(), "READY=1\nSTATUS=1 of 1 tunnel up");
  ASSERT_TRUE(client.waitOutput([](const std::string& out, const std::string&) {
    return out.find(" -> http://127.0.0.1:8000\n") != std::string::npos;
  }));
  EXPECT_TRUE(client.out().starts_with("Tunnel active:\n  http://127.0.0.1:")) << client.out();
  EXPECT_TRUE(client.waitOutput([](const std::string&, const std::string& err) {
    return err.find(R"(,"event":"register","tunnel":"web","proto":"http",)") != std::string::npos;
  })) << client.err();
  client.sendSignal(SIGHUP);  // no reload here: the signal ends it, as before
  EXPECT_EQ(client.wait(), 128 + SIGHUP);

  test::Process again({test::binaryPath("portwick"), "tcp", "8000", "--server", edge.controlAddr(),
                       "--token", "dev"},
                      env);
  EXPECT_THAT(manager.until("READY=1").back(), HasSubstr("READY=1"));
  again.sendSignal(SIGINT);
  EXPECT_EQ(manager.until("STOPPING=1").back(), "STOPPING=1");
  EXPECT_EQ(again.wait(), 128 + SIGINT);
}

// The metrics listener of several tunnels: a page promtool accepts, and /ready that turns
// 200 when the last of them registers.
TEST(TunnelsFileTest, ReadyFlipsWhenTheLastTunnelRegisters) {
  Edge edge;
  ClientHome home;
  test::FakeControlServer late;
  late.setRegisterReply(nullptr);
  const std::string path =
      writeTunnels(home, fmt::format("token = \"dev\"\nmetrics = \"127.0.0.1:0\"\nserver = \"{}\"\n"
                                     "[tunnels.web]\nkind = \"http\"\nlocal = 1\n"
                                     "[tunnels.game]\nkind = \"minecraft\"\nlocal = 2\n"
                                     "[tunnels.late]\nkind = \"udp\"\nlocal = 3\nserver = \"{}\"\n",
                                     edge.controlAddr(), late.address()));
  auto client = home.start({"start", "--config", path});
  ASSERT_FALSE(addressOf(*client, "web").empty() || addressOf(*client, "game").empty())
      << client->out() << client->err();
  const std::string metrics = test::addressAfter(client->err(), "portwick metrics: ");
  const std::string base = metrics.substr(0, metrics.rfind('/'));
  auto ready = test::visit("GET", base + "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503u);
  EXPECT_EQ(ready->body, "{\"ready\":false,\"waiting\":[\"late\"]}\n");

  auto connection = late.waitConnection(0);
  ASSERT_TRUE(connection);
  connection->send(test::FakeControlServer::registered("udp", "t1", 30001));
  ASSERT_TRUE(client->waitOutput([](const std::string& out, const std::string&) {
    return out.find("late: UDP tunnel active:\n") != std::string::npos;
  }));
  ready = test::visit("GET", base + "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200u) << ready->body;
  EXPECT_EQ(test::visit("GET", base + "/healthz")->status, 200u);

  auto page = test::visit("GET", metrics);
  ASSERT_TRUE(page);
  for (const char* name : {"web", "game", "late"}) {
    EXPECT_THAT(page->body,
                HasSubstr(fmt::format("\nportwick_tunnel_up{{tunnel=\"{}\"}} 1\n", name)));
  }
  EXPECT_THAT(page->body, HasSubstr("\nportwick_tunnel_info{tunnel=\"late\",kind=\"udp\",local="
                                    "\"127.0.0.1:3\",address=\"edge.example.com:30001\"} 1\n"));
  auto verdict = test::promtoolCheck(page->body);
  if (!verdict) GTEST_SKIP() << test::kNoPromtool;
  EXPECT_TRUE(verdict->passed) << verdict->output;
}

}  // namespace
}  // namespace portwick
