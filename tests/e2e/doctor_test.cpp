// portwick doctor as built, against the development server: every check passes beside a
// working setup, and each way a first hour goes wrong fails the check that says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "support/edge.hpp"
#include "support/local_http_server.hpp"
#include "support/local_services.hpp"
#include "support/test_support.hpp"

namespace portwick {
namespace {

using test::ClientHome;
using test::Edge;
using test::Process;

// Runs the built command as a child process and judges it by exit status and printed text alone.
// The fixture starts an edge, a client home and a small web site, then logs in, so a plain run
// finds a working setup. A test breaks one thing by flag, environment variable or tunnels file and
// calls doctor(), which returns an Outcome once the process has ended. linesMarked() then sorts
// the output by verdict, so a test can compare the complete list of failures and not just look for
// one.
struct Outcome {
  int status;
  std::string out, err;
};

// The lines of `out` whose verdict is `word` ("ok", "FAIL", "skip"), without it.
std::vector<std::string> linesMarked(const std::string& out, const std::string& word) {
  std::vector<std::string> found;
  std::istringstream lines(out);
  // The verdict column is six characters wide: "ok" gets four spaces after it, "FAIL" and "skip"
  // two. The subtraction is unsigned, so a word longer than six characters must not be passed.
  const std::string mark = word + std::string(6 - word.size(), ' ');
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(mark)) found.push_back(line.substr(mark.size()));
  }
  return found;
}

// The constructor body runs after the members below are built, so the edge's addresses are already
// known when the login needs them.
class DoctorE2ETest : public ::testing::Test {
 protected:
  DoctorE2ETest() {
    // The login stores the server, API address and token in the home, which is why the tests can
    // run doctor without naming them. The check is an EXPECT because a fatal assertion cannot be
    // used in a constructor.
    Process login({test::binaryPath("portwick"), "login", "--token", "dev", "--api-url",
                   edge.apiURL(), "--server", edge.controlAddr()},
                  home.env());
    EXPECT_EQ(login.wait(), 0) << login.err();
  }

  Outcome doctor(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), {test::binaryPath("portwick"), "doctor"});
    auto env = home.env();
    // merge() moves over only the names that env lacks, so a variable the home already sets keeps
    // the home's value.
    env.merge(extra);
    Process p(args, env);
    const int status = p.wait(30s);
    return {status, p.out(), p.err()};
  }

  Edge edge;
  ClientHome home;
  test::LocalHttpServer site{[](const test::ReceivedRequest&) { return test::Reply::text("hi"); }};
};

TEST_F(DoctorE2ETest, AWorkingSetupPassesEveryCheck) {
  const std::string local = "127.0.0.1:" + std::to_string(site.port());
  Outcome o = doctor({"http", std::to_string(site.port())});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(linesMarked(o.out, "FAIL").empty()) << o.out;
  EXPECT_TRUE(linesMarked(o.out, "skip").empty()) << o.out;
  const auto ok = linesMarked(o.out, "ok");
  std::vector<std::string> names;
  for (const auto& line : ok) names.push_back(line.substr(0, line.find(": ")));
  EXPECT_EQ(names, (std::vector<std::string>{"settings", "token", "proxy", "resolve", "connect",
                                             "register", "clock", "web API", "local http " + local,
                                             "open files"}))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("\nportwick doctor: all 10 checks passed\n")) << o.out;
  // The register check opens a real tunnel at the edge, so a passing run must also leave the trace
  // of that tunnel being closed.
  EXPECT_TRUE(edge.waitLog("registered http")) << edge.log();
  EXPECT_TRUE(edge.waitLog("closed: client disconnected")) << "closed again: " << edge.log();
  ASSERT_TRUE(site.waitRequest(0));
  EXPECT_EQ(site.waitRequest(0)->method, "HEAD");

  // The same for scripts, as one JSON object.
  Outcome json = doctor({"--json", "tcp", std::to_string(site.port())});
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_TRUE(json.out.starts_with(R"({"ok":true,"checks":[{"name":"settings","verdict":"ok",)"))
      << json.out;
  EXPECT_NE(json.out.find(R"({"name":"local tcp )" + local + R"(","verdict":"ok",)"),
            std::string::npos)
      << json.out;
}

TEST_F(DoctorE2ETest, EachFailureIsNamedWithItsReason) {
  // One refusing port serves three cases, as the dead control server, the dead proxy and the
  // missing local service.
  const test::RefusingPort nothing;
  const std::string dead = nothing.address();
  const std::string port = std::to_string(site.port());
  // A flag overrides what the login stored. "no server" replaces only the control address, so the
  // web API check does not fail there, while a wrong token fails both places that use it.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> failed;  // the FAIL lines, in order
  } cases[] = {
      {"no server",
       {"--server", dead, "http", port},
       {},
       {"connect: dial tcp " + dead + ": Connection refused"}},
      {"a wrong token",
       {"--token", "nope", "http", port},
       {},
       {"register: invalid token", "web API: login failed with status 401 Unauthorized"}},
      {"a dead proxy",
       {"http", port},
       {{"HTTPS_PROXY", "http://me:s3cret@" + dead}},
       {"proxy: http://me@" + dead + " (HTTPS_PROXY): dial tcp " + dead + ": Connection refused"}},
      {"nothing on the local port",
       {"http", std::to_string(nothing.port())},
       {},
       {"local http " + dead + ": nothing accepts connections there (dial tcp " + dead +
        ": Connection refused)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = doctor(c.args, c.env);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    // Comparing the complete list also shows that one cause does not bring further FAIL lines from
    // the checks that depend on it.
    EXPECT_EQ(linesMarked(o.out, "FAIL"), c.failed) << o.out;
    // The total is counted from the printed lines: failed, passed and skipped together. With a
    // wrong token the summary must begin "2 of".
    EXPECT_TRUE(
        o.out.ends_with("\nportwick doctor: " + std::to_string(c.failed.size()) + " of " +
                        std::to_string(linesMarked(o.out, "ok").size() +
                                       linesMarked(o.out, "skip").size() + c.failed.size()) +
                        " checks failed\n"))
        << o.out;
    // The proxy case puts a password in the proxy URL; the report may show the user name "me" but
    // not that password.
    EXPECT_EQ(o.out.find("s3cret"), std::string::npos) << o.out;
  }
}

// With a tunnels file, its load is a check of its own and each enabled tunnel's local
// service is checked; a file that does not load fails that check with its problems.
TEST_F(DoctorE2ETest, TheTunnelsFileAndEachOfItsTunnels) {
  const test::RefusingPort nothing;
  const std::string path = home.path() + "/tunnels.toml";
  // "web" points at the running site, "game" at the refusing port, and "off" is disabled, which
  // gives "2 of 3". The minecraft tunnel is checked as plain tcp.
  test::writeFile(path, "[tunnels.web]\nkind = \"http\"\nlocal = " +
                            std::to_string(site.port()) +
                            "\n[tunnels.game]\nkind = \"minecraft\"\nlocal = " +
                            std::to_string(nothing.port()) +
                            "\n[tunnels.off]\nkind = \"udp\"\nlocal = 1\nenabled = false\n");
  Outcome o = doctor({"--config", path});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  const auto ok = linesMarked(o.out, "ok");
  ASSERT_FALSE(ok.empty()) << o.out;
  EXPECT_NE(std::find(ok.begin(), ok.end(), "tunnels file: " + path + ": 2 of 3 tunnels enabled"),
            ok.end())
      << o.out;
  const std::string web = "local http 127.0.0.1:" + std::to_string(site.port()) + ": HEAD / ";
  EXPECT_TRUE(std::any_of(ok.begin(), ok.end(), [&](const auto& l) { return l.starts_with(web); }))
      << o.out;
  // The single failure belongs to "game". A line for "off" and its port 1 here would mean that
  // disabled tunnels are checked too.
  EXPECT_EQ(linesMarked(o.out, "FAIL"),
            (std::vector<std::string>{"local tcp " + nothing.address() +
                                      ": nothing accepts connections there (dial tcp " +
                                      nothing.address() + ": Connection refused)"}))
      << o.out;

  // The unknown kind stands on the second line of the file, hence the ":2:" expected after the
  // path.
  test::writeFile(path, "[tunnels.web]\nkind = \"ftp\"\nlocal = 3000\n");
  Outcome bad = doctor({"--config", path});
  EXPECT_EQ(bad.status, 1);
  const auto failed = linesMarked(bad.out, "FAIL");
  ASSERT_FALSE(failed.empty()) << bad.out;
  EXPECT_TRUE(failed[0].starts_with("tunnels file: " + path + ":2:")) << bad.out;

  // The file still holds the unknown kind, yet standard error must carry just the message about
  // the arguments.
  Outcome both = doctor({"--config", path, "http", "3000"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err, "portwick doctor: give a tunnel or --config, not both\n");
}

}  // namespace
}  // namespace portwick
