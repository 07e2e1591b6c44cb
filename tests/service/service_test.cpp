// The package's service under a real systemd: a Debian system booted in a container
// (scripts/systemd-container) installs the package that scripts/release makes from this
// build, and runs tunnels in it against the development server inside, as a server would.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "support/systemd_container.hpp"
#include "support/test_support.hpp"

namespace portwick {
namespace {

using namespace std::chrono_literals;
using test::Ran;
using test::SystemdContainer;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSource = PORTWICK_SOURCE_DIR;
const std::string kBuild = PORTWICK_BUILD_DIR;
const std::string kDeb = "portwick_1.1.0_amd64.deb";
const std::string kPackage = std::string(SystemdContainer::kShared) + "/" + kDeb;
// The one token the development server inside accepts; it never shows in the journal.
const std::string kToken = "container-test-token-7c41";
// What the local web site that the tunnels lead to serves.
const std::string kSite = "127.0.0.1:8000";
const std::string kPage = "the local site, through the tunnel\n";
// The test's only change to the package's service: the delay before a restart after a
// failure (5 s), so that no test waits for it.
const std::string kQuickRestart =
    "[Service]\n"
    "RestartSec=100ms\n";

std::string describe(const Ran& ran) {
  return fmt::format("status {}\n{}{}", ran.status, ran.out, ran.err);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The package names of a Depends field ("libc6 (>= 2.34), adduser"), the first of each
// choice.
std::vector<std::string> dependencies(const std::string& field) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < field.size()) {
    auto end = field.find(',', at);
    if (end == std::string::npos) end = field.size();
    const auto start = field.find_first_not_of(" \n", at);
    if (start < end) {
      names.push_back(field.substr(start, field.find_first_of(" |(\n,", start) - start));
    }
    at = end + 1;
  }
  return names;
}

class ServiceTest : public ::testing::Test {
 protected:
  // One container for the whole suite: the package made and copied in, the development
  // server and a local web site running inside.
  static void SetUpTestSuite() {
    work_ = new test::TempDir;
    setupError_ = prepare();
  }
  static void TearDownTestSuite() {
    delete container_;
    delete work_;
  }
  // Each test finds the package installed (a test before it may have purged it).
  void SetUp() override {
    ASSERT_EQ(setupError_, "");
    if (trimmed(in({"dpkg-query", "-W", "-f=${Status}", "portwick"}).out) !=
        "install ok installed") {
      const Ran installed = apt({"install", "-y", kPackage});
      ASSERT_EQ(installed.status, 0) << describe(installed);
    }
  }

  static std::string prepare();

  static const SystemdContainer& c() { return *container_; }
  static Ran in(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 2min) {
    return c().run(argv, timeout);
  }
  static Ran apt(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "DEBIAN_FRONTEND=noninteractive", "apt-get"});
    return in(args);
  }
  static void expectOk(const std::vector<std::string>& argv) {
    const Ran ran = in(argv);
    EXPECT_EQ(ran.status, 0) << fmt::format("{}", fmt::join(argv, " ")) << ": " << describe(ran);
  }
  static std::string journal(const std::string& unit) {
    return in({"journalctl", "--no-pager", "-o", "cat", "-u", unit}).out;
  }

  // /etc/portwick/NAME.conf, root's alone as the README has it, for a tunnel against the
  // development server inside.
  static void writeConf(const std::string& name, const std::string& args,
                        const std::string& more = {}) {
    const Ran written = c().writeFile(
        "/etc/portwick/" + name + ".conf",
        fmt::format("PORTWICK_ARGS=\"{}\"\nPORTWICK_SERVER=127.0.0.1:9000\nPORTWICK_TOKEN={}\n{}",
                    args, kToken, more),
        "0600");
    ASSERT_EQ(written.status, 0) << describe(written);
  }

  // The public address of the `n`-th registration (from 1) in the event log `path` inside,
  // counting only lines that hold `also` (a tunnel's name, say), once it is there; empty
  // when it does not come.
  static std::string registered(const std::string& path, std::size_t n,
                                const std::string& also = {}) {
    std::string address;
    test::eventually([&] {
      std::istringstream log(in({"cat", path}).out);
      std::size_t seen = 0;
      for (std::string line; std::getline(log, line) && !log.eof();) {
        if (line.find("\"event\":\"register\"") == std::string::npos ||
            line.find(also) == std::string::npos || ++seen < n) {
          continue;
        }
        const std::string key = "\"address\":\"";
        const auto from = line.find(key);
        if (from == std::string::npos) return false;
        const auto start = from + key.size();
        address = line.substr(start, line.find('"', start) - start);
        return true;
      }
      return false;
    });
    return address;
  }

  // What `url` answers on the container's network.
  static std::string fetch(const std::string& url) {
    const Ran got = c().runOnItsNetwork({"curl", "-sS", "--max-time", "10", url});
    EXPECT_EQ(got.status, 0) << url << ": " << describe(got);
    return got.out;
  }

  // Sends SIGKILL to the unit's main process, as `kill -9 PID` does, and waits until systemd
  // has started it again; the new main PID.
  static std::string killMainAndAwaitRestart(const std::string& unit) {
    const std::string main = c().property(unit, "MainPID");
    EXPECT_NE(main, "0") << unit << " has no main process";
    const Ran killed = in({"sh", "-c", "kill -9 \"$1\"", "sh", main});
    EXPECT_EQ(killed.status, 0) << describe(killed);
    std::string now;
    const bool restarted = test::eventually([&] {
      now = c().property(unit, "MainPID");
      return now != "0" && now != main && c().property(unit, "ActiveState") == "active";
    });
    EXPECT_TRUE(restarted) << unit << " was not started again:\n" << journal(unit);
    return now;
  }

  // Stops the unit; how long `systemctl stop` took.
  static std::chrono::milliseconds stop(const std::string& unit) {
    const auto start = std::chrono::steady_clock::now();
    const Ran stopped = in({"systemctl", "stop", unit});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(stopped.status, 0) << describe(stopped);
    EXPECT_EQ(c().property(unit, "ActiveState"), "inactive") << journal(unit);
    EXPECT_EQ(c().property(unit, "Result"), "success") << journal(unit);
    return took;
  }

  static test::TempDir* work_;
  static SystemdContainer* container_;
  static std::string setupError_;
};

test::TempDir* ServiceTest::work_ = nullptr;
SystemdContainer* ServiceTest::container_ = nullptr;
std::string ServiceTest::setupError_;

std::string ServiceTest::prepare() {
  // The package, linked from this build's objects as the release test makes it.
  const std::string out = work_->path() + "/out";
  const std::map<std::string, std::string> env = {{"PATH", std::getenv("PATH")},
                                                  {"HOME", std::getenv("HOME")}};
  test::Process release({kSource + "/scripts/release", "1.1.0", "--base-url",
                         "https://portwick.example.com/downloads/1.1.0", "--out", out,
                         "--from-build", kBuild, "--allow-dirty"},
                        env);
  if (release.wait(5min) != 0) return "scripts/release failed:\n" + release.out() + release.err();

  // What the container is given: the package and the development server.
  const std::string shared = work_->path() + "/shared";
  std::filesystem::create_directories(shared);
  std::filesystem::copy_file(out + "/1.1.0/" + kDeb, shared + "/" + kDeb);
  std::filesystem::copy_file(kBuild + "/portwick-devserver", shared + "/portwick-devserver");
  chmod(shared.c_str(), 0755);
  chmod((shared + "/" + kDeb).c_str(), 0644);

  // The tree holds what the package depends on (the development server links a part of the
  // same libraries), so that it installs without a network, and busybox for the web site.
  test::Process depends({"/usr/bin/dpkg-deb", "--field", shared + "/" + kDeb, "Depends"}, env);
  if (depends.wait(1min) != 0) return "dpkg-deb: " + depends.err();
  std::vector<std::string> packages = dependencies(depends.out());
  packages.push_back("busybox");
  container_ = new SystemdContainer(shared, packages);
  if (!container_->ready()) return container_->failure();

  // The development server and the site, as services of the container's own.
  const std::string server = std::string(SystemdContainer::kShared) + "/portwick-devserver";
  const std::vector<std::function<Ran()>> steps = {
      [&] {
        return in({"systemd-run", "--quiet", "--unit=edge", "--description=development server",
                   server, "--token", kToken});
      },
      [] {
        return in({"mkdir", "-p", "/srv/site", "/etc/systemd/system/portwick@.service.d"});
      },
      [] { return c().writeFile("/srv/site/index.html", kPage); },
      [] {
        return in({"systemd-run", "--quiet", "--unit=site", "--description=local site", "busybox",
                   "httpd", "-f", "-p", kSite, "-h", "/srv/site"});
      },
      [] {
        return c().writeFile("/etc/systemd/system/portwick@.service.d/quick-restart.conf",
                             kQuickRestart);
      },
      [] {
        return in({"systemctl", "daemon-reload"});
      },
  };
  for (const auto& step : steps) {
    const Ran ran = step();
    if (ran.status != 0) return "setting up the container: " + describe(ran);
  }
  if (!test::eventually(
          [] { return journal("edge").find("listening control") != std::string::npos; })) {
    return "the development server did not start:\n" + journal("edge");
  }
  if (!test::eventually([] {
        return c().runOnItsNetwork({"curl", "-sS", "--max-time", "5", "http://" + kSite + "/"})
                   .out == kPage;
      })) {
    return "the local site did not start:\n" + journal("site");
  }
  return "";
}

TEST_F(ServiceTest, InstallingAddsItsUserAndStartsNothing) {
  // From nothing, as on a new server.
  const Ran purged = apt({"purge", "-y", "portwick"});
  ASSERT_EQ(purged.status, 0) << describe(purged);
  const Ran installed = apt({"install", "-y", kPackage});
  ASSERT_EQ(installed.status, 0) << describe(installed);
  EXPECT_THAT(
      in({"getent", "passwd", "portwick"}).out,
      ::testing::MatchesRegex("portwick:x:[0-9]+:[0-9]+::/nonexistent:/usr/sbin/nologin\n"));

  // Nothing runs until an instance is started, and one without its file does not start.
  EXPECT_EQ(in({"systemctl", "list-units", "--plain", "--no-legend", "portwick*"}).out, "");
  const Ran bare = in({"systemctl", "start", "portwick@nothing"});
  EXPECT_NE(bare.status, 0);
  EXPECT_THAT(bare.err, HasSubstr("Assertion failed"));
}

TEST_F(ServiceTest, AnInstanceServesItsTunnelAndComesBackAfterAKill) {
  // The README's event log example, in the folder the service may write.
  const std::string log = "/var/log/portwick/web.jsonl";
  writeConf("web", "http 8000", "PORTWICK_LOG=json:" + log + "\n");
  expectOk({"systemctl", "enable", "--now", "portwick@web"});
  EXPECT_EQ(in({"systemctl", "is-active", "portwick@web"}).out, "active\n");
  const std::string first = registered(log, 1);
  ASSERT_NE(first, "") << journal("portwick@web");
  EXPECT_EQ(fetch(first + "/"), kPage);
  struct stat st {};
  ASSERT_EQ(stat(c().hostPath(log).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(c().property("portwick@web", "NRestarts"), "0");

  // Killed, it is started again by systemd, and its tunnel serves again at the address that
  // the new process got.
  killMainAndAwaitRestart("portwick@web");
  EXPECT_EQ(c().property("portwick@web", "NRestarts"), "1");
  const std::string second = registered(log, 2);
  ASSERT_NE(second, "") << journal("portwick@web");
  EXPECT_EQ(fetch(second + "/"), kPage);

  EXPECT_LT(stop("portwick@web"), 2s);
  expectOk({"systemctl", "disable", "portwick@web"});
  const std::string said = journal("portwick@web");
  EXPECT_THAT(said, HasSubstr("Tunnel active:"));
  EXPECT_THAT(said, Not(HasSubstr(kToken)));
}

TEST_F(ServiceTest, RestartsByHandAreAllowedWhileACrashLoopIsStopped) {
  // Someone editing the file restarts the tunnel after each change.
  writeConf("edit", "http 8000");
  expectOk({"systemctl", "start", "portwick@edit"});
  for (int i = 1; i <= 7; ++i) {
    const Ran restarted = in({"systemctl", "restart", "portwick@edit"});
    EXPECT_EQ(restarted.status, 0) << "restart " << i << ": " << describe(restarted);
  }
  EXPECT_EQ(in({"systemctl", "is-active", "portwick@edit"}).out, "active\n");
  stop("portwick@edit");

  // A tunnel that cannot start is started again until the limit, then left failed.
  const std::string unit = "portwick@broken";
  writeConf("broken", "http notaport");
  expectOk({"systemctl", "start", unit});
  EXPECT_TRUE(test::eventually([&] { return c().property(unit, "ActiveState") == "failed"; }))
      << journal(unit);
  EXPECT_EQ(c().property(unit, "NRestarts"), c().property(unit, "StartLimitBurst"));
  const auto refusals = [&] {
    const std::string said = journal(unit);
    EXPECT_THAT(said, HasSubstr("invalid port: \"notaport\""));
    std::size_t n = 0;
    for (auto at = said.find("Start request repeated too quickly"); at != std::string::npos;
         at = said.find("Start request repeated too quickly", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(refusals(), 1u);
  // A start by hand is refused too, until reset-failed.
  EXPECT_NE(in({"systemctl", "start", unit}).status, 0);
  EXPECT_EQ(refusals(), 2u);
  expectOk({"systemctl", "reset-failed", unit});
  expectOk({"systemctl", "start", unit});
  EXPECT_EQ(refusals(), 2u);
  stop(unit);
}

TEST_F(ServiceTest, PurgeLeavesNoUserStateLogOrToken) {
  const std::string log = "/var/log/portwick/web.jsonl";
  writeConf("web", "http 8000", "PORTWICK_LOG=json:" + log + "\n");
  expectOk({"systemctl", "enable", "--now", "portwick@web"});
  ASSERT_NE(registered(log, 1), "") << journal("portwick@web");
  ASSERT_TRUE(std::filesystem::is_directory(c().hostPath("/var/lib/portwick/web")));

  const Ran purged = apt({"purge", "-y", "portwick"});
  ASSERT_EQ(purged.status, 0) << describe(purged);
  EXPECT_EQ(in({"getent", "passwd", "portwick"}).status, 2) << "the user is still there";
  EXPECT_EQ(in({"getent", "group", "portwick"}).status, 2) << "the group is still there";
  for (const char* path : {"/var/lib/portwick", "/var/log/portwick", "/etc/portwick",
                           "/etc/systemd/system/multi-user.target.wants/portwick@web.service"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c().hostPath(path))))
        << path << " is left behind";
  }
  EXPECT_EQ(c().property("portwick@web", "LoadState"), "not-found");
  const Ran processes = in({"sh", "-c", "cat /proc/[0-9]*/comm"});
  EXPECT_THAT(processes.out, Not(HasSubstr("portwick\n"))) << "a tunnel still runs";
}

// ---- portwick.service: the tunnels file ---------------------------------------------------
// The unit that runs /etc/portwick/tunnels.toml is tested here, in the same container and
// with the same helpers (the development server at 127.0.0.1:9000 takes kToken, the web site
// is at kSite; the quick-restart drop-in is for portwick@.service only, so give
// /etc/systemd/system/portwick.service.d the same one):
//   - c().writeFile("/etc/portwick/tunnels.toml", ..., "0600", OWNER): an http tunnel to
//     kSite, a tcp and a udp one, server, token and log = "json:/var/log/portwick/...";
//   - expectOk({"systemctl", "enable", "--now", "portwick"}); is-active; a page through the
//     address of registered(log, 1, "\"tunnel\":\"web\"");
//   - a tunnel added to the file and expectOk({"systemctl", "reload", "portwick"}): the new
//     one registers, the untouched ones do not register a second time and still serve;
//   - killMainAndAwaitRestart("portwick"), then EXPECT_LT(stop("portwick"), 2s).

}  // namespace
}  // namespace portwick
