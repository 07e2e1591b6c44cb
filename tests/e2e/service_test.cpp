// portwick service: on Windows (under wine, whose Service Control Manager starts services)
// a service installed, started, reloaded, stopped and removed with the program alone;
// elsewhere the one line that points to the systemd units.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/message_types.hpp"
#include "support/fake_control_server.hpp"
#include "support/fake_web_api.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

// A namespace of its own: the end-to-end test sources are compiled together.
namespace portwick::service_test {
namespace {

using test::FakeControlServer;
using test::Process;
using namespace std::chrono_literals;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, env);
  const int status = p.wait(60s);
  return {status, p.out(), p.err()};
}

#ifndef _WIN32

TEST(ServiceCommandTest, ElsewhereItPointsToTheSystemdUnits) {
  test::TempDir home;
  const std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"}, {"HOME", home.path()}, {"PORTWICK_DISABLE_AUTO_UPDATE", "1"}};
  const std::string line =
      "portwick service: portwick service is for Windows; here the package's systemd units run "
      "portwick (see \"RUNNING AS A SERVICE\" in man portwick)\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"service"}, {"service", "install", "--name", "web"}, {"service", "status"}}) {
    const Outcome o = runProgram(test::binaryPath("portwick"), args, env);
    EXPECT_EQ(o.status, 1) << args.size();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, line);
  }
  const Outcome login =
      runProgram(test::binaryPath("portwick"), {"login", "--service", "--token", "t"}, env);
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.err,
            "portwick login: portwick service is for Windows; here the package's systemd units "
            "run portwick (see \"RUNNING AS A SERVICE\" in man portwick)\n");
}

#else

const std::string kFolder = "C:\\ProgramData\\portwick";

// Each test installs a service of its own name in the wine prefix's service manager and
// removes it at the end. Only under wine: on a real Windows machine it would touch the
// machine's services and %ProgramData%\portwick.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::underWine()) GTEST_SKIP() << "installs services: run under wine only";
    name = "pwtest-" + std::to_string(std::random_device{}() % 1000000);
  }
  void TearDown() override {
    if (!name.empty()) portwick({"service", "uninstall", "--name", name});
  }

  std::map<std::string, std::string> env() const {
    const char* root = std::getenv("SystemRoot");
    const std::string systemRoot = root != nullptr ? root : "C:\\windows";
    return {{"SystemRoot", systemRoot},
            {"PATH", systemRoot + "\\system32"},
            {"PORTWICK_DISABLE_AUTO_UPDATE", "1"}};
  }
  Outcome portwick(const std::vector<std::string>& args) {
    return runProgram(test::binaryPath("portwick"), args, env());
  }
  // A program of the system: reg, sc.
  Outcome system(const std::string& tool, const std::vector<std::string>& args) {
    return runProgram(env().at("SystemRoot") + "\\system32\\" + tool + ".exe", args, env());
  }
  Outcome serviceKey() {
    return system("reg", {"query", "HKLM\\System\\CurrentControlSet\\Services\\" + name});
  }
  Outcome eventSourceKey() {
    return system("reg", {"query",
                          "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\"
                          "Application\\" +
                              name});
  }
  // The state sc query shows: STOPPED, RUNNING, ...; empty when there is no such service.
  std::string state() {
    const Outcome q = system("sc", {"query", name});
    std::smatch m;
    if (!std::regex_search(q.out, m, std::regex("STATE +: \\d+ +([A-Z_]+)"))) return "";
    return m[1];
  }
  std::string logs(const std::string& suffix) {
    return test::readFile(kFolder + "\\logs\\" + name + suffix);
  }
  // Waits (bounded) until the service's output log holds `text`.
  bool outputShows(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (logs(".log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void expectInstalled(const Outcome& o) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with("Service " + name +
                                  " installed: starts at boot, as NT AUTHORITY\\LocalService.\n"))
        << o.out;
    // wine's service manager takes no recovery actions; the service works without them.
    EXPECT_TRUE(o.err.empty() || o.err.starts_with("portwick service: no restart after a failure:"))
        << o.err;
  }

  std::string name;
};

TEST_F(ServiceTest, InstallStartReloadStopUninstall) {
  // The services' settings, stored by login --service in %ProgramData%\portwick.
  test::FakeWebAPI api;
  FakeControlServer server;
  server.setRegisterReply([](const protocol::Message&, std::size_t) {
    return FakeControlServer::registered("http", "svc1", 0);
  });
  const Outcome login = portwick({"login", "--service", "--token", api.account().token, "--api-url",
                                  api.url("//"), "--server", server.address()});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_TRUE(login.out.ends_with("\n  stored for the services: " + kFolder + "\\config.json\n"))
      << login.out;
  EXPECT_NE(test::readFile(kFolder + "\\config.json").find(api.account().token), std::string::npos);

  test::LocalHttpServer local(
      [](const test::ReceivedRequest& r) { return test::Reply::text("page " + r.target); });
  const std::string port = std::to_string(local.port());
  expectInstalled(portwick({"service", "install", "--name", name, "--", "http", port}));

  // What the service manager keeps: the command line, started at boot, as LocalService,
  // in a process of its own; and the event source.
  const Outcome key = serviceKey();
  ASSERT_EQ(key.status, 0) << key.err;
  EXPECT_TRUE(std::regex_search(
      key.out, std::regex("ImagePath +REG_SZ +\"[^\"]*\\\\portwick\\.exe\" service run --name " +
                          name + " http " + port + "\r?\n")))
      << key.out;
  EXPECT_TRUE(std::regex_search(key.out, std::regex("Start +REG_DWORD +0x2\r?\n"))) << key.out;
  EXPECT_TRUE(std::regex_search(key.out, std::regex("Type +REG_DWORD +0x10\r?\n"))) << key.out;
  EXPECT_TRUE(std::regex_search(
      key.out, std::regex("ObjectName +REG_SZ +NT AUTHORITY\\\\LocalService\r?\n")))
      << key.out;
  const Outcome source = eventSourceKey();
  EXPECT_TRUE(std::regex_search(
      source.out, std::regex("EventMessageFile +REG_EXPAND_SZ +[^\r\n]*\\\\portwick\\.exe\r?\n")))
      << source.out;
  EXPECT_EQ(state(), "STOPPED");

  const Outcome started = portwick({"service", "start", "--name", name});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(std::regex_match(started.out,
                               std::regex("Service " + name + " is running \\(pid \\d+\\)\\.\n")))
      << started.out;
  EXPECT_EQ(state(), "RUNNING");

  // The tunnel, with the services' token, serves the local page.
  auto conn = server.waitConnection(0, 20s);
  ASSERT_TRUE(conn) << logs(".log");
  EXPECT_EQ(conn->waitMessage(0)->Token, api.account().token);
  protocol::Message request;
  request.Type = protocol::msg::kHTTPRequest;
  request.RequestID = "r1";
  request.Method = "GET";
  request.URL = "/index.html";
  conn->send(request);
  auto reply = conn->waitMessage(1, 20s);
  ASSERT_TRUE(reply) << logs(".log");
  EXPECT_EQ(reply->StatusCode, 200);
  EXPECT_EQ(reply->Body, "page /index.html");

  // A change of parameters reaches the command (a one-tunnel command has nothing to read).
  const Outcome reloaded = portwick({"service", "reload", "--name", name});
  EXPECT_EQ(reloaded.status, 0) << reloaded.err;
  EXPECT_EQ(reloaded.out, "Service " + name + " was asked to read its tunnels file again.\n");
  EXPECT_TRUE(outputShows("portwick: reload: a one-tunnel command has no file to read again"))
      << logs(".log");

  // A stop ends the command by itself (the runner's 2 s limit would end it with status 1).
  const Outcome stopped = portwick({"service", "stop", "--name", name});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Service " + name + " is stopped.\n");
  EXPECT_EQ(state(), "STOPPED");
  EXPECT_TRUE(
      std::regex_search(system("sc", {"query", name}).out, std::regex("SERVICE_EXIT_CODE +: 0 ")));
  EXPECT_TRUE(conn->waitClosed());

  // Its output and its JSON event log, in its logs folder.
  const std::string output = logs(".log");
  EXPECT_NE(output.find("portwick service " + name +
                        ": starting (portwick dev); a copy run as a service never updates "
                        "itself\nTunnel active:\n  https://svc1.tunnel.example.com -> "
                        "http://127.0.0.1:" +
                        port + "\n"),
            std::string::npos)
      << output;
  const std::string events = logs(".jsonl");
  std::vector<std::string> kinds;
  const std::regex event("\"event\":\"([a-z_]+)\"");
  for (auto it = std::sregex_iterator(events.begin(), events.end(), event);
       it != std::sregex_iterator(); ++it) {
    kinds.push_back((*it)[1]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"service", "connect", "register", "http", "service"}))
      << events;
  EXPECT_NE(events.find("\"service\":\"" + name +
                        "\",\"state\":\"start\",\"version\":\"dev\",\"self_update\":false}"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("\"state\":\"stop\",\"status\":0}"), std::string::npos) << events;

  const Outcome removed = portwick({"service", "uninstall", "--name", name});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "Service " + name + " removed; its settings and logs stay in " + kFolder + ".\n");
  EXPECT_NE(serviceKey().status, 0);
  EXPECT_NE(eventSourceKey().status, 0);
  EXPECT_EQ(state(), "");
  name.clear();
}

TEST_F(ServiceTest, ByDefaultItRunsTheTunnelsFile) {
  expectInstalled(portwick({"service", "install", "--name", name}));
  EXPECT_TRUE(std::regex_search(
      serviceKey().out,
      std::regex("ImagePath +REG_SZ +\"[^\"]*\\\\portwick\\.exe\" service run --name " + name +
                 " start --config C:\\\\ProgramData\\\\portwick\\\\tunnels\\.toml\r?\n")))
      << serviceKey().out;

  const Outcome status = portwick({"service", "status", "--name", name});
  EXPECT_EQ(status.status, 3);
  EXPECT_TRUE(status.out.starts_with("Service " + name +
                                     ": stopped\n  start:    automatic, as NT "
                                     "AUTHORITY\\LocalService\n  settings: " +
                                     kFolder + "\\config.json"))
      << status.out;
  EXPECT_NE(status.out.find("  log:      " + kFolder + "\\logs\\" + name + ".jsonl (events), " +
                            kFolder + "\\logs\\" + name + ".log (output)\n"),
            std::string::npos)
      << status.out;

  const Outcome again = portwick({"service", "install", "--name", name});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "portwick service: a service named " + name + " exists already\n");
  const Outcome both =
      portwick({"service", "install", "--name", name, "--config", "t.toml", "--", "http", "80"});
  EXPECT_EQ(both.err,
            "portwick service: --config and a command line both say what the service runs: give "
            "one\n");
}

TEST_F(ServiceTest, ACommandThatFailsStopsTheServiceWithItsStatus) {
  expectInstalled(portwick({"service", "install", "--name", name, "--", "http", "notaport"}));
  const Outcome started = portwick({"service", "start", "--name", name});
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.err, "portwick service: service " + name +
                             " stopped again: stopped (exit status 1); see " + kFolder +
                             "\\logs\\" + name + ".log and the event log\n");
  EXPECT_TRUE(outputShows("invalid port: \"notaport\"\n")) << logs(".log");
  EXPECT_NE(logs(".jsonl").find("\"state\":\"failed\",\"status\":1}"), std::string::npos)
      << logs(".jsonl");
}

TEST_F(ServiceTest, MistakesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"service", "stop", "--name", "pwtest-none"},
       "portwick service: there is no service named pwtest-none\n"},
      {{"service", "uninstall", "--name", "pwtest-none"},
       "portwick service: there is no service named pwtest-none\n"},
      {{"service", "install", "--name", "a/b"},
       "portwick service: invalid service name \"a/b\": use letters, digits, '-', '_' and '.'\n"},
      {{"service", "run", "--name", name, "http", "80"},
       "portwick service: this process was not started by the service manager (portwick service "
       "start runs it)\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = portwick(c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
  const Outcome usage = portwick({"service"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_TRUE(usage.err.starts_with("Usage:\n  portwick service install [--name portwick]"))
      << usage.err;
  name.clear();  // nothing installed
}

#endif

}  // namespace
}  // namespace portwick::service_test
