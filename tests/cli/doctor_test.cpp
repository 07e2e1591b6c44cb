// portwick doctor's checks against in-process fakes (a control server, the web API, local
// services), with short limits, and its reports.
#include "cli/doctor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>

#include "support/fake_control_server.hpp"
#include "support/fake_web_api.hpp"
#include "support/local_http_server.hpp"
#include "support/local_services.hpp"
#include "support/run_until.hpp"

namespace portwick::cli::doctor {
namespace {

namespace asio = boost::asio;
using protocol::Message;
using test::FakeControlServer;
using namespace std::chrono_literals;

TEST(DoctorReportTest, OneLineEachAndASummary) {
  const std::vector<Check> passed = {{"token", Verdict::OK, "set"},
                                     {"clock", Verdict::Skipped, "needs the edge's answer"}};
  EXPECT_EQ(reportText(passed),
            "ok    token: set\n"
            "skip  clock: needs the edge's answer\n"
            "portwick doctor: all 1 checks passed, 1 skipped\n");
  EXPECT_TRUE(allPassed(passed));
  const std::vector<Check> failed = {{"token", Verdict::OK, "set"},
                                     {"register", Verdict::Failed, "invalid \"token\"\n<x>"}};
  EXPECT_EQ(reportText(failed),
            "ok    token: set\n"
            "FAIL  register: invalid \"token\"\n<x>\n"
            "portwick doctor: 1 of 2 checks failed\n");
  EXPECT_FALSE(allPassed(failed));
  EXPECT_EQ(
      reportJSON(failed),
      R"({"ok":false,"checks":[{"name":"token","verdict":"ok","reason":"set"},)"
      R"({"name":"register","verdict":"failed","reason":"invalid \"token\"\n\u003cx\u003e"}]})"
      "\n");
  EXPECT_EQ(reportJSON(passed),
            R"({"ok":true,"checks":[{"name":"token","verdict":"ok","reason":"set"},)"
            R"({"name":"clock","verdict":"skipped","reason":"needs the edge's answer"}]})"
            "\n");
}

TEST(DoctorReportTest, ClockAndOpenFiles) {
  const auto edge = std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + 7h;
  const protocol::Timestamp stamp = protocol::Timestamp::of(edge);
  const struct {
    std::chrono::system_clock::duration ahead;
    Check want;
  } clocks[] = {
      {1500ms, {"clock", Verdict::OK, "1.500 s ahead of the edge's"}},
      {-30s, {"clock", Verdict::OK, "30.000 s behind the edge's"}},
      {-31s,
       {"clock", Verdict::Failed,
        "31.000 s behind the edge's, more than 30 s: set this machine's clock"}},
  };
  for (const auto& c : clocks) EXPECT_EQ(clockCheck(stamp, edge + c.ahead, 30s), c.want);
  EXPECT_EQ(clockCheck(protocol::Timestamp{}, edge, 30s).verdict, Verdict::Skipped);

  EXPECT_EQ(openFilesCheck(std::nullopt, 1024).verdict, Verdict::Skipped);
  EXPECT_EQ(openFilesCheck(1024, 1024),
            (Check{"open files", Verdict::OK, "1024 may be open at once"}));
  EXPECT_EQ(openFilesCheck(~std::uint64_t{0}, 1024),
            (Check{"open files", Verdict::OK, "no limit"}));
  EXPECT_EQ(openFilesCheck(256, 1024).verdict, Verdict::Failed);
}

// The checks, each against a real part on 127.0.0.1, by the check's name.
class DoctorTest : public ::testing::Test {
 protected:
  std::map<std::string, Check> run(Input in) {
    std::vector<Check> checks;
    bool done = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { checks = co_await runChecks(web, in, limits); },
        [&done](std::exception_ptr) { done = true; });
    EXPECT_TRUE(test::runUntil(
        io, [&] { return done; }, 20s));
    std::map<std::string, Check> byName;
    for (auto& c : checks) byName[c.name] = c;
    return byName;
  }

  Input input() {
    Input in;
    in.server = server.address();
    in.apiURL = api.url("/");
    in.token = api.account().token;
    return in;
  }

  FakeControlServer server;
  test::FakeWebAPI api;
  asio::io_context io;
  http::Client web{io.get_executor()};
  Limits limits{
      .proxy = 2s, .resolve = 2s, .connect = 2s, .answer = 100ms, .web = 2s, .local = 100ms};
};

TEST_F(DoctorTest, EveryStepOfAWorkingSetup) {
  test::LocalHttpServer site([](const test::ReceivedRequest& r) {
    return r.method == "HEAD" ? test::Reply::text("") : test::Reply::text("no");
  });
  test::LocalTCPService game;
  server.setRegisterReply([](const Message& reg, std::size_t) {
    Message m = FakeControlServer::registered(reg.Proto, "t1", 30001);
    m.CreatedAt = protocol::Timestamp::of(std::chrono::system_clock::now());
    return m;
  });
  Input in = input();
  in.tunnels = {{protocol::TunnelKind::HTTP, "", site.address()},
                {protocol::TunnelKind::TCP, "minecraft", game.address()},
                {protocol::TunnelKind::UDP, "", "127.0.0.1:53"}};
  auto checks = run(in);
  for (const char* name :
       {"token", "proxy", "resolve", "connect", "register", "clock", "web API"}) {
    EXPECT_EQ(checks[name].verdict, Verdict::OK) << name << ": " << checks[name].reason;
  }
#ifdef _WIN32
  EXPECT_EQ(checks["open files"].verdict, Verdict::Skipped) << "Windows has no such limit";
#else
  EXPECT_EQ(checks["open files"].verdict, Verdict::OK) << checks["open files"].reason;
#endif
  EXPECT_EQ(checks["register"].reason,
            "registered http https://t1.tunnel.example.com, closed again without serving");
  EXPECT_EQ(checks["web API"].reason, api.url() + "/api/me knows the token: alice (admin)");
  const Check& http = checks["local http " + site.address()];
  EXPECT_EQ(http.verdict, Verdict::OK) << http.reason;
  EXPECT_TRUE(http.reason.starts_with("HEAD / answered 200 OK in ")) << http.reason;
  ASSERT_TRUE(site.waitRequest(0));
  EXPECT_EQ(site.waitRequest(0)->method, "HEAD");
  EXPECT_EQ(checks["local tcp " + game.address()].verdict, Verdict::OK);
  EXPECT_EQ(checks["local udp 127.0.0.1:53"].verdict, Verdict::Skipped);
  // The registration asked for the first tunnel's kind, with its token; then it went.
  auto c = server.waitConnection(0);
  ASSERT_TRUE(c);
  const auto reg = c->waitMessage(0);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Proto, "http");
  EXPECT_EQ(reg->LocalAddr, site.address());
  EXPECT_EQ(reg->Token, api.account().token);
  EXPECT_TRUE(c->waitClosed());
}

// Each step that waits gives up at its limit and says so; what stands on it is skipped.
TEST_F(DoctorTest, SilentPartsMeetTheirLimits) {
  server.setRegisterReply([](const Message&, std::size_t) { return std::nullopt; });
  test::LocalTCPService mute;  // accepts, never answers
  Input in = input();
  in.tunnels = {{protocol::TunnelKind::HTTP, "", mute.address()}};
  auto checks = run(in);
  EXPECT_EQ(checks["register"],
            (Check{"register", Verdict::Failed, "no answer to register in 0.1 s"}));
  EXPECT_EQ(checks["clock"].verdict, Verdict::Skipped);
  EXPECT_EQ(checks["local http " + mute.address()],
            (Check{"local http " + mute.address(), Verdict::Failed, "HEAD /: no answer in 0.1 s"}));
}

TEST_F(DoctorTest, WhatIsMissingOrRefused) {
  const test::RefusingPort nothing;
  server.setRegisterReply([](const Message&, std::size_t) {
    Message m;
    m.Type = "error";
    m.Error = "invalid token\x1b[2J";
    return m;
  });
  const struct {
    std::string name;
    std::function<void(Input&)> change;
    std::map<std::string, Check> want;  // the checks that must read so
  } cases[] = {
      {"a refused token",
       [](Input&) {},
       {{"register", {"register", Verdict::Failed, "invalid token\\x1b[2J"}},
        {"web API", {"web API", Verdict::OK, ""}}}},
      {"no token",
       [](Input& in) { in.token.clear(); },
       {{"token",
         {"token", Verdict::Failed,
          "none: log in with portwick login, or give --token or PORTWICK_TOKEN"}},
        {"register", {"register", Verdict::Skipped, "needs a token"}},
        {"web API", {"web API", Verdict::Skipped, "needs a token"}}}},
      {"no server",
       [&](Input& in) { in.server = nothing.address(); },
       {{"connect",
         {"connect", Verdict::Failed, "dial tcp " + nothing.address() + ": Connection refused"}},
        {"register", {"register", Verdict::Skipped, "needs a connection"}}}},
      {"a proxy that is down",
       [&](Input& in) {
         in.proxy = {"HTTPS_PROXY", "http://me:s3cret@" + nothing.address(), ""};
       },
       {{"proxy",
         {"proxy", Verdict::Failed,
          "http://me@" + nothing.address() + " (HTTPS_PROXY): dial tcp " + nothing.address() +
              ": Connection refused"}},
        {"connect", {"connect", Verdict::Skipped, "needs the proxy"}}}},
      {"a proxy variable that cannot be read",
       [](Input& in) {
         in.proxy = {"ALL_PROXY", "socks4://127.0.0.1:1080", ""};
       },
       {{"proxy", {"proxy", Verdict::Failed, "ALL_PROXY: unsupported proxy scheme \"socks4\""}}}},
      {"nothing at the local port",
       [&](Input& in) {
         in.tunnels = {{protocol::TunnelKind::TCP, "", nothing.address()}};
       },
       {{"local tcp " + nothing.address(),
         {"local tcp " + nothing.address(), Verdict::Failed,
          "nothing accepts connections there (dial tcp " + nothing.address() +
              ": Connection refused)"}}}},
      {"a control address without a port",
       [](Input& in) { in.server = "edge.example.com"; },
       {{"resolve",
         {"resolve", Verdict::Failed, "address edge.example.com: missing port in address"}},
        {"connect", {"connect", Verdict::Skipped, "needs the server's name resolved"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = input();
    c.change(in);
    auto checks = run(in);
    for (const auto& [name, want] : c.want) {
      if (want.verdict == Verdict::OK) {
        EXPECT_EQ(checks[name].verdict, Verdict::OK) << name << ": " << checks[name].reason;
      } else {
        EXPECT_EQ(checks[name], want);
      }
    }
    for (const auto& [name, check] : checks) {
      EXPECT_EQ(check.reason.find("s3cret"), std::string::npos) << name;
      if (!in.token.empty()) {
        EXPECT_EQ(check.reason.find(in.token), std::string::npos) << name;
      }
    }
  }
}

}  // namespace
}  // namespace portwick::cli::doctor
