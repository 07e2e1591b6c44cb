// The built portwick binaries, run as a user would: exact output, exit status and wire bytes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/frontend.hpp"
#include "http/client.hpp"
#include "protocol/message_codec.hpp"
#include "protocol/message_types.hpp"
#include "support/fake_control_server.hpp"
#include "support/fake_web_api.hpp"
#include "support/local_http_server.hpp"
#include "support/local_services.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace portwick {
namespace {

using test::FakeControlServer;
using test::FakeWebAPI;
using test::Process;
using namespace std::chrono_literals;

// Compared whole with standard error, for the development and the release build alike, so a change
// to the program's usage text needs the same change here, down to spaces and line ends. The
// addresses in it do not follow the build: the release binary is expected to print these same
// ones.
const std::string kUsage =
    "Usage:\n"
    "  portwick login [--token <token>] [--web-url http://127.0.0.1:3000] [--api-url "
    "http://127.0.0.1:8080] [--server 127.0.0.1:9000]\n"
    "  portwick gui [--web-url https://portwick.example.com] [--path /dashboard]\n"
    "  portwick version\n"
    "  portwick http <port> [--domain app.example.com] [--server host:port] [--token token] "
    "[--gui]\n"
    "  portwick tcp <port> [--server host:port] [--token token] [--app minecraft] [--srv-name "
    "play.example.com]\n"
    "  portwick udp <port> [--server host:port] [--token token]\n"
    "  portwick minecraft <port> [--server host:port] [--token token]\n"
    "  portwick --gui\n"
    "  portwick --version\n";

// Follows kUsage directly on standard error when the release build is run with no arguments. Its
// last words, "window." and a line end, are what the pause test waits for before it compares the
// whole text.
const std::string kPause =
    "\nportwick is a command-line application.\nExamples:\n  portwick login\n"
    "  portwick http 3000\n  portwick tcp 25565\n  portwick udp 53\n  portwick minecraft 25565\n"
    "\nPress Enter to close this window.\n";

// One listing serves http, tcp and udp; a test puts "Usage of tcp:" or the like in front of it.
// That is why -domain is listed for tcp too, although a TCP tunnel refuses it later.
const std::string kTunnelListing =
    "  -app string\n"
    "    \tapplication profile for TCP tunnel hints (minecraft, xmpp-client, xmpp-server, ldap, "
    "sip, matrix)\n"
    "  -domain string\n"
    "    \tcustom domain for an HTTP tunnel, such as app.example.com\n"
    "  -gui\n"
    "    \topen the web console instead of starting a tunnel\n"
    "  -host string\n"
    "    \tlocal host (default \"127.0.0.1\")\n"
    "  -server string\n"
    "    \tportwick control server address (default \"127.0.0.1:9000\")\n"
    "  -srv-name string\n"
    "    \thostname to publish as an SRV record, such as play.example.com\n"
    "  -srv-proto string\n"
    "    \tSRV protocol label (default \"tcp\")\n"
    "  -srv-service string\n"
    "    \tSRV service label override, such as minecraft or xmpp-client\n"
    "  -token string\n"
    "    \taccess token\n"
    "  -web-url string\n"
    "    \tportwick web app URL (default \"http://127.0.0.1:3000\")\n";

// A string_view, so the refused cases of the doctor test wrap it in std::string before they join
// it to other text with +.
constexpr std::string_view kDoctorUsage =
    "Usage of doctor:\n"
    "  -api-url string\n"
    "    \tportwick API base URL (default \"http://127.0.0.1:8080\")\n"
    "  -config string\n"
    "    \tthe tunnels file whose tunnels are checked (default: PORTWICK_TUNNELS, else "
    "tunnels.toml in the settings folder, when it is there)\n"
    "  -host string\n"
    "    \tlocal host (default \"127.0.0.1\")\n"
    "  -json\n"
    "    \tprint the checks as one JSON object, for scripts\n"
    "  -server string\n"
    "    \tportwick control server address (default \"127.0.0.1:9000\")\n"
    "  -token string\n"
    "    \taccess token\n";

// Runs portwick binaries with a clean environment and a private settings folder. The
// browser launcher is a stand-in that records its arguments: $BROWSER on POSIX, a
// rundll32.exe found first in PATH on Windows.
class CliTest : public ::testing::Test {
 protected:
  // Built afresh at each launch by start(), so what a test puts into extraEnv between two runs
  // reaches the second one.
  std::map<std::string, std::string> env() const {
#ifdef _WIN32
    // getenv gives null for a variable that is not set, and a std::string must not be made from
    // null, hence the fallback folder below.
    const char* systemRoot = std::getenv("SystemRoot");
    // PATH holds nothing but the bin folder of the private home, so a search through it for
    // rundll32 can find no other copy than the one installBrowser() puts there.
    std::map<std::string, std::string> e{
        // Winsock does not start without it.
        {"SystemRoot", systemRoot != nullptr ? systemRoot : "C:\\windows"},
        {"PATH", test::nativePath(home.path() + "/bin")},
        {"AppData", test::nativePath(configRoot())},
        {"PORTWICK_DISABLE_AUTO_UPDATE", "1"},
        {"PORTWICK_TEST_RECORD", home.path() + "/browser.url"},
    };
#else
    std::map<std::string, std::string> e{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", configRoot()},
        {"BROWSER", home.path() + "/browser"},
        // A release build would ask the real release host; these tests stay on this machine.
        {"PORTWICK_DISABLE_AUTO_UPDATE", "1"},
        {"PORTWICK_TEST_RECORD", home.path() + "/browser.url"},
    };
#endif
    // Applied last, so a test can replace a default as well as add a variable: ConsoleCommands
    // points BROWSER at a missing program this way. An empty value is passed on as a variable set
    // to the empty text; it does not remove the variable.
    for (const auto& [k, v] : extraEnv) e[k] = v;
    return e;
  }
  // The program finds its own "portwick" folder below this one, so env() and writeSettings() must
  // both build on the same root.
  std::string configRoot() const { return home.path() + "/config"; }

  // Returns while the process may still be running, and the caller owns it. Tests of tunnels and
  // browser logins use this to act on the live process, then kill it or wait for its end. The list
  // is taken by value, so putting the binary's path in front leaves the caller's list alone.
  std::unique_ptr<Process> start(std::vector<std::string> args,
                                 const std::string& binary = "portwick") {
    args.insert(args.begin(), test::binaryPath(binary));
    return std::make_unique<Process>(args, env());
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // For commands that end by themselves, since it waits for the exit before it returns. A tunnel
  // that comes up keeps running, so those tests use start() instead.
  Outcome run(std::vector<std::string> args, const std::string& binary = "portwick") {
    auto p = start(std::move(args), binary);
    // The exit is awaited first and the two streams are read afterwards, so that the texts hold
    // everything the process wrote.
    const int status = p->wait();
    return {status, p->out(), p->err()};
  }

  // A browser stand-in that records the arguments it was given.
  void installBrowser() {
#ifdef _WIN32
    std::filesystem::create_directories(home.path() + "/bin");
    std::filesystem::copy_file(test::binaryPath("record_args"), home.path() + "/bin/rundll32.exe");
#else
    // copy_file carries the permissions over as well, so the copy can be executed like the built
    // binary.
    std::filesystem::copy_file(test::binaryPath("record_args"), home.path() + "/browser");
#endif
  }
  // The URL that the browser stand-in was given (bounded wait).
  std::string openedURL() {
    const std::string path = home.path() + "/browser.url";
    // Another process writes the record, so its arrival can only be polled for: 1000 rounds of 10
    // ms give it about 10 seconds. If nothing comes, the result is an empty text and the caller's
    // own check of the URL fails.
    for (int i = 0; i < 1000 && test::readFile(path).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::string args = test::readFile(path);
#ifdef _WIN32
    // On Windows the record starts with the handler's name on a line of its own. A different first
    // line is reported with the whole record, and is then left in place rather than cut at the
    // wrong length.
    const std::string verb = "url.dll,FileProtocolHandler\n";
    EXPECT_TRUE(args.starts_with(verb)) << args;
    if (args.starts_with(verb)) args.erase(0, verb.size());
#endif
    if (args.ends_with("\n")) args.pop_back();
    return args;
  }
  // The text is written as it stands, without a check, so that a test can also store something
  // that is not JSON.
  void writeSettings(const std::string& json) {
    test::writeFile(configRoot() + "/portwick/config.json", json);
  }

  // GoogleTest builds a new fixture for each test, so settings and browser records do not pass
  // from one test to another. Runs within one test do share the folder, which lets a later run see
  // what an earlier login saved.
  test::TempDir home;
  // Read at launch by env(). A change made after start() does not reach the process already
  // running.
  std::map<std::string, std::string> extraEnv;
};

TEST_F(CliTest, NoArgumentsInADevelopmentBuild) {
  // Equality with kUsage alone also shows that the development build adds no pause text.
  Outcome o = run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kUsage);
  EXPECT_EQ(o.out, "");
}

TEST_F(CliTest, NoArgumentsInAReleaseBuildWaitsForEnter) {
  extraEnv["PORTWICK_DISABLE_AUTO_UPDATE"] = "1";
  // Built directly because start() leaves standard input at its end, and this case needs it open:
  // the last two arguments keep it so for the write() calls below.
  auto p = std::make_unique<Process>(std::vector<std::string>{test::binaryPath("portwick-release")},
                                     env(), "", false);
  // Output can arrive in pieces, so the end of the last line is awaited before the whole text is
  // compared.
  ASSERT_TRUE(p->waitOutput([](auto&, auto& err) { return err.ends_with("window.\n"); }));
  EXPECT_EQ(p->err(), kUsage + kPause);
  // wait() gives -1 when its time runs out with the process still alive, so here -1 is the wanted
  // result.
  EXPECT_EQ(p->wait(100ms), -1) << "it should wait for a line";
  // Text without a line end must not release the program: it waits for a full line, not for the
  // first character.
  p->write("a long line without its end yet");
  EXPECT_EQ(p->wait(100ms), -1);
  // The line end completes the line. The exit status is then 1, the same as for the usage text
  // without a pause.
  p->write(" ...\n");
  EXPECT_EQ(p->wait(), 1);

  auto closed = start({}, "portwick-release");  // standard input at its end
  EXPECT_EQ(closed->wait(), 1);
}

TEST_F(CliTest, VersionLinesOfBothIdentities) {
  const std::string dev =
      "portwick version: dev\ndefault api: http://127.0.0.1:8080\n"
      "default control: 127.0.0.1:9000\ndefault web: http://127.0.0.1:3000\n"
      "update manifest: https://portwick.example.com/downloads/portwick-manifest.json\n";
  // Leaves out the manifest line, so that the same text serves the ordinary release build, where
  // the line is added below, and the build without a manifest.
  const std::string release =
      "portwick version: 1.1.9\ndefault api: https://portwick.example.com\n"
      "default control: control.portwick.example.com:9000\n"
      "default web: https://portwick.example.com\n";
  // All four spellings give the same text, and the word after them is neither read nor refused.
  for (const std::string form : {"-v", "-version", "--version", "version"}) {
    Outcome o = run({form, "ignored"});
    EXPECT_EQ(o.status, 0) << form;
    EXPECT_EQ(o.out, dev) << form;
    EXPECT_EQ(o.err, "");
  }
  Outcome r = run({"version"}, "portwick-release");
  EXPECT_EQ(r.out, release +
                       "update manifest: https://portwick.example.com/downloads/"
                       "portwick-manifest.json\n");
  // A build with no manifest address drops the line altogether instead of printing an empty one.
  EXPECT_EQ(run({"--version"}, "portwick-release-nomanifest").out, release);
}

TEST_F(CliTest, UnknownCommandsPrintUsageWithoutPausing) {
  // Commands match by exact spelling and case, so "--v" is no short form and "HTTP" is not "http".
  // The empty word still counts as an argument, so even the release build does not treat it as a
  // start without arguments and exits without waiting.
  for (const std::string word : {"--v", "Version", "", "HTTP", "help"}) {
    Outcome o = run({word}, "portwick-release");
    EXPECT_EQ(o.status, 1) << word;
    EXPECT_EQ(o.err, kUsage) << word;
  }
}

TEST_F(CliTest, PortIsCheckedFirst) {
  writeSettings("not json");  // never read when the port is wrong
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The port must be the word right after the kind, so a flag placed there is itself taken for the
  // port. 0 and 65536 lie just outside the accepted range of 1 to 65535. The message quotes the
  // word with escapes, so a tab shows as \t.
  const Case cases[] = {
      {{"http"}, kUsage},
      {{"tcp", "0"}, "invalid port: \"0\"\n"},
      {{"tcp", "65536"}, "invalid port: \"65536\"\n"},
      {{"udp", "-1"}, "invalid port: \"-1\"\n"},
      {{"http", "abc"}, "invalid port: \"abc\"\n"},
      {{"http", ""}, "invalid port: \"\"\n"},
      {{"tcp", "--app", "minecraft", "25565"}, "invalid port: \"--app\"\n"},
      {{"http", "--gui"}, "invalid port: \"--gui\"\n"},
      {{"http", "8\t0"}, "invalid port: \"8\\t0\"\n"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // A plus sign is accepted, so "+80" passes the port check and the run goes on to the settings
  // file. There "not json" begins like null, but its second letter is "o" where "u" is due. This
  // also proves that the file would have stopped the cases above had they read it.
  Outcome o = run({"http", "+80"});
  EXPECT_EQ(o.err, "load config: invalid character 'o' in literal null (expecting 'u')\n");
}

TEST_F(CliTest, FlagMistakesAndHelp) {
  // Both the file and the environment hold a token with "secret" in it, so the search below would
  // catch either one if the help text showed it as the flag's default.
  writeSettings(R"({"token":"stored-secret"})");
  extraEnv["PORTWICK_TOKEN"] = "env-secret";
  // Asking for help counts as a failed parse: the listing comes first, then the error line, and
  // the status is 1.
  Outcome help = run({"tcp", "25565", "-h"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, "Usage of tcp:\n" + kTunnelListing + "parse flags: flag: help requested\n");
  EXPECT_EQ(help.err.find("secret"), std::string::npos);

  // minecraft is run as a tcp tunnel, so its help is headed by "tcp" rather than by the word
  // typed.
  Outcome mc = run({"minecraft", "25565", "--help"});
  EXPECT_TRUE(mc.err.starts_with("Usage of tcp:\n")) << mc.err;

  // A flag mistake is told twice, once above the listing and once as the last line after "parse
  // flags: ". The flag is named with one dash, even though it was typed with two.
  Outcome missing = run({"http", "3000", "--token"});
  EXPECT_EQ(missing.err, "flag needs an argument: -token\nUsage of http:\n" + kTunnelListing +
                             "parse flags: flag needs an argument: -token\n");
  Outcome unknown = run({"udp", "53", "--nope"});
  EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -nope\nUsage of udp:\n"));
  EXPECT_TRUE(unknown.err.ends_with("parse flags: flag provided but not defined: -nope\n"));
  Outcome badBool = run({"udp", "53", "--gui=maybe"});
  EXPECT_TRUE(badBool.err.ends_with(
      "parse flags: invalid boolean value \"maybe\" for -gui: parse error\n"));
}

TEST_F(CliTest, RefusedTunnelOptions) {
  // The token is given so that the domain is the one thing to refuse; without it a missing token
  // could stop the run too.
  Outcome domain = run({"tcp", "25565", "--domain", "app.example.com", "--token", "t"});
  EXPECT_EQ(domain.status, 1);
  EXPECT_EQ(domain.err, "--domain is only supported for HTTP tunnels\n");

  extraEnv["PORTWICK_TOKEN"] = "env-token";
  writeSettings(R"({"token":"stored"})");
  // A token flag that is given but empty overrides both the environment and the settings file.
  // This differs from an environment variable set to the empty text, which counts as unset and
  // lets the file's value through.
  Outcome empty = run({"udp", "53", "--token="});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "portwick: token is required\n");
}

// The event log's setting and file are checked before the tunnel starts.
TEST_F(CliTest, EventLogThatCannotBeWrittenStopsTheStart) {
  FakeControlServer server;
  extraEnv["PORTWICK_LOG"] = "yes";
  Outcome unknown = run({"tcp", "25565", "--server", server.address(), "--token", "t"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "portwick: PORTWICK_LOG is \"yes\": use json (standard error) or json:FILE\n");

  // The parent folder does not exist, so the file cannot be created. The reason after the path
  // comes from the system and differs between platforms, so just the start of the message is
  // compared.
  const std::string missing = home.path() + "/no-such-folder/portwick.log";
  extraEnv["PORTWICK_LOG"] = "json:" + missing;
  Outcome unopened = run({"udp", "53", "--server", server.address(), "--token", "t"});
  EXPECT_EQ(unopened.status, 1);
  EXPECT_TRUE(unopened.err.starts_with("portwick: PORTWICK_LOG: open " + missing + ": "))
      << unopened.err;
  EXPECT_EQ(unknown.out + unopened.out, "");
  EXPECT_EQ(server.acceptedCount(), 0u) << "no connection before the log can be written";
}

// portwick doctor with its flags, against the fake control server and web API: every check
// passes (the Windows program skips the open-files limit, which Windows does not have), and
// what it cannot take is refused before any check.
TEST_F(CliTest, DoctorChecksTheWayToTheService) {
  FakeControlServer server;
  // Answers with the protocol that was asked for. The doctor's "minecraft" must therefore register
  // as tcp for the line "registered tcp edge.example.com:30001" to appear.
  server.setRegisterReply([](const protocol::Message& reg, std::size_t) {
    return FakeControlServer::registered(reg.Proto, "t1", 30001);
  });
  FakeWebAPI api;
  // A real listener, without which the doctor's check of the local port would have nothing to
  // connect to.
  test::LocalTCPService game;
  // The flags stand before the tunnel's words here. The refused case "http 3000 --nope" further
  // down shows that flags after them are parsed too.
  Outcome o = run({"doctor", "--server", server.address(), "--api-url", api.url(), "--token",
                   api.account().token, "minecraft", std::to_string(game.port())});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  // The whole output is not compared, as it differs by platform. The absence of FAIL covers all
  // checks, and the two lines below are searched for with their leading line end, so that they
  // must begin a line.
  EXPECT_EQ(o.out.find("FAIL"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\nok    register: registered tcp edge.example.com:30001, closed again "
                       "without serving\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\nok    local tcp 127.0.0.1:" + std::to_string(game.port()) +
                       ": accepts connections ("),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find(api.account().token), std::string::npos) << "the token is never shown";
  // On the wire the kind "minecraft" survives as the application profile of a tcp registration.
  EXPECT_EQ(server.waitConnection(0)->waitMessage(0)->AppProfile, "minecraft");

  // The first two cases give the same message: an unknown kind and a known kind without a port are
  // both "no tunnel". A bare "portwick http" prints the general usage instead.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"doctor", "ftp", "21"},
       "portwick doctor: \"ftp\" is no tunnel: give http, tcp, udp or minecraft and a port\n"},
      {{"doctor", "http"},
       "portwick doctor: \"http\" is no tunnel: give http, tcp, udp or minecraft and a port\n"},
      {{"doctor", "tcp", "0"}, "invalid port: \"0\"\n"},
      {{"doctor", "http", "3000", "--nope"},
       "flag provided but not defined: -nope\n" + std::string(kDoctorUsage) +
           "parse flags: flag provided but not defined: -nope\n"},
      {{"doctor", "-h"}, std::string(kDoctorUsage) + "parse flags: flag: help requested\n"},
  };
  for (const auto& r : refused) {
    Outcome bad = run(r.args);
    // The second word labels a failure, so a row of the table needs at least two words.
    EXPECT_EQ(bad.status, 1) << r.args[1];
    EXPECT_EQ(bad.err, r.err);
    EXPECT_EQ(bad.out, "");
  }
}

// A listener's variable that names no address stops the start with the forms it takes.
TEST_F(CliTest, ListenerVariablesThatNameNoAddressStopTheStart) {
  FakeControlServer server;
  const struct {
    const char* name;
    const char* value;
    std::string err;
  } cases[] = {
      {"PORTWICK_METRICS", "yes",
       "portwick: PORTWICK_METRICS is \"yes\": use 1 (127.0.0.1:9464, or the next free port up "
       "to 9473) or IP:PORT, such as 127.0.0.1:9465 or localhost:9465\n"},
      {"PORTWICK_INSPECT", "on",
       "portwick: PORTWICK_INSPECT is \"on\": use 1 (127.0.0.1:4040, or the next free port up to "
       "4049) or IP:PORT, such as 127.0.0.1:4041 or localhost:4041\n"},
  };
  for (const auto& c : cases) {
    // Assigning the whole map removes the variable of the row before. Otherwise the bad
    // PORTWICK_METRICS would still be set in the second run and could be the one reported.
    extraEnv = {{c.name, c.value}};
    // The server and the token are good, which leaves the listener's variable as the reason to
    // stop.
    Outcome o = run({"http", "3000", "--server", server.address(), "--token", "t"});
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(server.acceptedCount(), 0u) << "no connection before the listeners can start";
}

// The commands of the tunnels file: their own flags, and what stops them before they
// connect.
TEST_F(CliTest, StartAndConfigCheckRefuseWhatCannotRun) {
  // start and config check take the same single flag, so one listing serves both.
  const std::string listing =
      "  -config string\n"
      "    \tthe tunnels file (default: PORTWICK_TUNNELS, else tunnels.toml in the settings "
      "folder)\n";
  Outcome help = run({"start", "-h"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, "Usage of start:\n" + listing + "parse flags: flag: help requested\n");
  Outcome checkHelp = run({"config", "check", "--help"});
  EXPECT_EQ(checkHelp.err,
            "Usage of config check:\n" + listing + "parse flags: flag: help requested\n");
  // "config" with no word or an unknown word after it prints a short usage of its own, not the
  // general one.
  for (auto args : {std::vector<std::string>{"config"}, std::vector<std::string>{"config", "x"}}) {
    Outcome usage = run(args);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "Usage:\n  portwick config check [--config FILE]\n");
  }

  // The program prints the path in the system's own form, so the expected messages need it in that
  // form too.
  const std::string path = test::nativePath(configRoot() + "/portwick/tunnels.toml");
  Outcome missing = run({"start"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, path + ": no such file\n") << "the settings folder's file by default";

  FakeControlServer server;
  // The one tunnel is disabled, so its local port is never contacted. Server and token are valid,
  // so that nothing else can be the reason for the refusals below.
  test::writeFile(path, "token = \"t\"\nserver = \"" + server.address() +
                            "\"\n[tunnels.web]\nkind = \"http\"\nlocal = 1\nenabled = false\n");
#ifndef _WIN32
  // The file holds a token, so it is limited to reading and writing by its owner before a run
  // opens it. The call replaces all permission bits rather than adding to them.
  std::filesystem::permissions(path, std::filesystem::perms(0600));
#endif
  Outcome off = run({"start"});
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.err, path + ": every tunnel is disabled: name the ones to start, or enable one\n");
  // "web" is in the file and "api" is not. One unknown name stops the whole start, and that name
  // is what the message reports, not that "web" is disabled.
  Outcome unknown = run({"start", "web", "api"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, path + ": no tunnel named \"api\"\n");
  // The variable takes the place of the default path. Nothing exists there, so the message reveals
  // which path was tried, although the default file is present by now.
  extraEnv["PORTWICK_TUNNELS"] = home.path() + "/elsewhere.toml";
  EXPECT_EQ(run({"config", "check"}).err, home.path() + "/elsewhere.toml: no such file\n");
  EXPECT_EQ(server.acceptedCount(), 0u);
}

// Several tunnels of a file in one process, each line led by its tunnel's name.
TEST_F(CliTest, StartRunsTheTunnelsOfTheFile) {
  FakeControlServer server;
  // The index goes into both the id and the port, so the two tunnels of this test get different
  // ones and cannot be mistaken for each other.
  server.setRegisterReply([](const protocol::Message& reg, std::size_t index) {
    return FakeControlServer::registered(reg.Proto, "t" + std::to_string(index),
                                         30001 + static_cast<std::int64_t>(index));
  });
  const std::string path = home.path() + "/tunnels.toml";
  test::writeFile(path, "token = \"tok\"\nserver = \"" + server.address() +
                            "\"\n[tunnels.web]\nkind = \"http\"\nlocal = 3000\n"
                            "[tunnels.game]\nkind = \"minecraft\"\nlocal = 25565\n");
#ifndef _WIN32
  std::filesystem::permissions(path, std::filesystem::perms(0600));
#endif
  auto p = start({"start", "--config", path});
  // The tunnels may come up in either order, so both lines are looked for anywhere in the output.
  // The public port is left out of the search because it depends on that order.
  ASSERT_TRUE(p->waitOutput(
      [](const std::string& out, const std::string&) {
        return out.find("web:   https://") != std::string::npos &&
               out.find("game:   edge.example.com:") != std::string::npos;
      },
      20s))
      << p->out() << p->err();
  EXPECT_NE(p->out().find("web: Tunnel active:\n"), std::string::npos) << p->out();
  EXPECT_NE(p->out().find("game: TCP tunnel active:\n"), std::string::npos) << p->out();
  // Two tunnels mean two control connections: they share the process but not a connection.
  EXPECT_EQ(server.connectionCount(), 2u);
  // Which tunnel connected first is not known, so the local address tells them apart: port 25565
  // belongs to "game" and must carry the minecraft profile, while "web" must carry none.
  for (std::size_t i = 0; i < 2; ++i) {
    auto reg = server.waitConnection(i)->waitMessage(0);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->Token, "tok");
    EXPECT_EQ(reg->AppProfile, reg->LocalAddr == "127.0.0.1:25565" ? "minecraft" : "");
  }
}

// The inspector serves HTTP tunnels; another kind says once that it ignores the variable,
// then runs as it would without it.
TEST_F(CliTest, InspectorVariableOnATCPTunnelIsSaidToBeIgnored) {
  FakeControlServer server;
  server.setRegisterReply([](const protocol::Message&, std::size_t) {
    return FakeControlServer::registered("tcp", "t1", 30001);
  });
  // 1 is a value the variable accepts, so the notice below is due to the kind of tunnel and not to
  // a bad value.
  extraEnv["PORTWICK_INSPECT"] = "1";
  auto p = start({"tcp", "25565", "--server", server.address(), "--token", "tok"});
  const std::string banner = "TCP tunnel active:\n  edge.example.com:30001 -> 127.0.0.1:25565\n";
  // Waits for enough characters rather than for the right ones, so a wrong banner ends the wait
  // and then shows up as a difference in the comparison below.
  EXPECT_TRUE(p->waitOutput([&](auto& out, auto&) { return out.size() >= banner.size(); }, 20s))
      << p->out() << p->err();
  EXPECT_EQ(p->out(), banner);
  // The tunnel would run on, so it is killed, and its end is awaited before standard error is
  // read. The comparison with a single line then proves that the notice came once.
  p->kill();
  p->wait();
  EXPECT_EQ(p->err(), "portwick: PORTWICK_INSPECT is ignored: the inspector serves HTTP tunnels\n");
}

TEST_F(CliTest, GuiOpensTheConsoleOfTheStoredAPIURL) {
  installBrowser();
  // The stored API address decides which console is opened, ahead of both PORTWICK_WEB_URL and
  // --web-url, which are set to other hosts here to show it.
  writeSettings(R"({"api_url":"https://api.example.com/"})");
  extraEnv["PORTWICK_WEB_URL"] = "https://ignored.example.com";
  // With --gui no tunnel is started, so the checks of a tunnel do not apply: --domain is not
  // refused for udp, and no token is needed.
  Outcome o = run({"udp", "53", "--gui", "--domain", "x.example.com", "--web-url", "https://no"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Opened portwick GUI:\n  https://api.example.com//dashboard\n");
  EXPECT_EQ(openedURL(), "https://api.example.com//dashboard");
}

TEST_F(CliTest, ConsoleCommands) {
  installBrowser();
  Outcome gui = run({"gui", "--web-url", "https://w.example.com///", "--path", "settings"});
  EXPECT_EQ(gui.status, 0) << gui.err;
  EXPECT_EQ(gui.out, "Opened portwick GUI:\n  https://w.example.comsettings\n");
  // --gui as the first word acts as the gui command, and the case below shows that it takes flags
  // in the same way.
  Outcome dash = run({"--gui"});
  EXPECT_EQ(dash.out, "Opened portwick GUI:\n  http://127.0.0.1:3000/dashboard\n");
  Outcome help = run({"--gui", "-h"});
  EXPECT_EQ(help.err,
            "Usage of gui:\n"
            "  -path string\n    \tweb app path to open (default \"/dashboard\")\n"
            "  -web-url string\n    \tportwick web app URL (default \"http://127.0.0.1:3000\")\n"
            "parse flags: flag: help requested\n");

#ifdef _WIN32
  std::filesystem::remove(home.path() + "/bin/rundll32.exe");
  const std::string why = "exec: \"rundll32\": executable file not found in %PATH%";
#else
  extraEnv["BROWSER"] = "/nonexistent/browser";
  const std::string why = "fork/exec /nonexistent/browser: No such file or directory";
#endif
  // A browser that cannot be launched is a failure with status 1. The URL still follows on
  // standard error so that the user can open it by hand, and standard output stays empty.
  Outcome failed = run({"gui"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "portwick gui: " + why +
                            "\nOpen this URL manually:\n  http://127.0.0.1:3000/dashboard\n");
}

TEST_F(CliTest, TunnelRegistersWithResolvedOptions) {
  FakeControlServer server;
  server.setRegisterReply([](const protocol::Message&, std::size_t) {
    // The two SRV fields set here are what makes the banner end with its "Minecraft:" line.
    auto m = FakeControlServer::registered("tcp", "t1", 30001);
    m.AutoSRVConfigured = true;
    m.AutoSRVHost = "mc.edge.example.com";
    return m;
  });
  // The server address and token come from the settings file, the host from the environment;
  // a variable set to the empty text counts as unset.
  extraEnv["PORTWICK_SERVER"] = "";
  extraEnv["PORTWICK_TOKEN"] = "";
  writeSettings(R"({"server_addr":")" + server.address() + R"(","token":"stored-token"})");
  extraEnv["PORTWICK_LOCAL_HOST"] = "127.0.0.2";
  // The port is read as a decimal number, so "025565" becomes 25565 on the wire. "extra" is no
  // flag and ends the flags, so the --token after it is not read and the stored token is sent.
  auto p = start({"minecraft", "025565", "extra", "--token", "ignored"});
  // This is the last line of the banner, so once it has arrived, registration is over and both the
  // wire bytes and the banner can be compared whole.
  ASSERT_TRUE(p->waitOutput([](auto& out, auto&) { return out.find("Minecraft:") != out.npos; }))
      << p->out() << p->err();
  auto conn = server.waitConnection(0);
  // The register message is compared byte for byte: the order of its fields, the absence of fields
  // that are not set, the zero time in created_at and the line end that closes the message.
  EXPECT_EQ(conn->raw(), R"({"type":"register","token":"stored-token","proto":"tcp",)"
                         R"("local_addr":"127.0.0.2:25565","app_profile":"minecraft",)"
                         R"("created_at":"0001-01-01T00:00:00Z"})"
                         "\n");
  EXPECT_EQ(p->out(),
            "TCP tunnel active:\n  edge.example.com:30001 -> 127.0.0.2:25565\n"
            "  Minecraft: mc.edge.example.com\n");
  EXPECT_TRUE(p->running());
  // The loss of the control connection is reported on standard output, which is why standard error
  // can still be required to be empty at the end.
  conn->close();
  ASSERT_TRUE(p->waitOutput(
      [](auto& out, auto&) { return out.find("control connection lost: EOF\n") != out.npos; }));
  p->kill();
  EXPECT_EQ(p->err(), "");
}

// Every flag of these lists must reach the tunnel, in whatever order, on every run: the
// control server named by --server gets the token and local address, and the banner shows
// the SRV record the flags describe.
TEST_F(CliTest, TunnelFlagsReachTheTunnel) {
  struct Case {
    std::vector<std::string> args;  // "SERVER" stands for the fake control server
    std::string proto, localAddr, banner;
  };
  const std::string tcp = "TCP tunnel active:\n  edge.example.com:30001 -> 127.0.0.1:25565\n";
  // In the SRV lines, 0 and 5 are priority and weight, and 30001 is the public port from the
  // registration. A host name typed with or without its final dot is shown with exactly one. In
  // the matrix row, the empty --srv-proto= yields "_tcp", the profile supplies the service label,
  // and flags with one dash and "=" are accepted.
  const Case cases[] = {
      {{"tcp", "25565", "--srv-name", "x.example.com", "--srv-service", "ldap", "--server",
        "SERVER", "--token", "tok"},
       "tcp",
       "127.0.0.1:25565",
       tcp + "  SRV:\n    _ldap._tcp.x.example.com. IN SRV 0 5 30001 edge.example.com.\n"},
      {{"http", "8080", "--host", "localhost", "--server", "SERVER", "--token", "tok"},
       "http",
       "localhost:8080",
       "Tunnel active:\n  https://t1.tunnel.example.com -> http://localhost:8080\n"},
      {{"http", "8080", "--token", "tok", "--host", "localhost", "--server", "SERVER"},
       "http",
       "localhost:8080",
       "Tunnel active:\n  https://t1.tunnel.example.com -> http://localhost:8080\n"},
      // An IPv6 host goes in brackets wherever the address is made.
      {{"http", "8003", "--host", "::1", "--server", "SERVER", "--token", "tok"},
       "http",
       "[::1]:8003",
       "Tunnel active:\n  https://t1.tunnel.example.com -> http://[::1]:8003\n"},
      {{"tcp", "25565", "--host", "::1", "--server", "SERVER", "--token", "tok"},
       "tcp",
       "[::1]:25565",
       "TCP tunnel active:\n  edge.example.com:30001 -> [::1]:25565\n"},
      {{"http", "3000", "--web-url", "http://127.0.0.1:1", "--server", "SERVER", "--token", "tok"},
       "http",
       "127.0.0.1:3000",
       "Tunnel active:\n  https://t1.tunnel.example.com -> http://127.0.0.1:3000\n"},
      {{"tcp", "25565", "--srv-name", "play.example.com.", "--srv-service", "minecraft",
        "--srv-proto", "udp", "--server", "SERVER", "--token", "tok"},
       "tcp",
       "127.0.0.1:25565",
       tcp + "  SRV:\n    _minecraft._udp.play.example.com. IN SRV 0 5 30001 "
             "edge.example.com.\n"},
      {{"tcp", "25565", "--srv-proto=", "--app", "matrix", "--srv-name", "m.example.com",
        "-server=SERVER", "-token=tok"},
       "tcp",
       "127.0.0.1:25565",
       tcp + "  SRV:\n    _matrix-fed._tcp.m.example.com. IN SRV 0 5 30001 "
             "edge.example.com.\n"},
      {{"minecraft", "25565", "--srv-name", "mc.example.com", "--server", "SERVER", "--token",
        "tok"},
       "tcp",
       "127.0.0.1:25565",
       tcp + "  SRV:\n    _minecraft._tcp.mc.example.com. IN SRV 0 5 30001 "
             "edge.example.com.\n"},
  };
  for (const auto& c : cases) {
    // A new server for each row makes connection 0 the one this row's process opened.
    FakeControlServer server;
    const std::string proto = c.proto;
    // The name is captured by value because it is declared after the server and so is destroyed
    // before it; a reference held by the server's callback could outlive it.
    server.setRegisterReply([proto](const protocol::Message&, std::size_t) {
      // An http tunnel is reached by its host name, so its registration carries port 0.
      return FakeControlServer::registered(proto, "t1", proto == "tcp" ? 30001 : 0);
    });
    std::vector<std::string> args = c.args;
    std::string shown;
    for (auto& a : args) {
      // Matches the placeholder both as a word of its own and at the end of "-server=SERVER",
      // where the 6 characters from position 8 are replaced. The flag's own lower-case name does
      // not match.
      if (a.ends_with("SERVER")) a.replace(a.size() - 6, 6, server.address());
      // Rebuilds the command line, so that a failure in this loop says which row it belongs to.
      shown += a + " ";
    }
    auto p = start(args);
    const std::string banner = c.banner;
    EXPECT_TRUE(
        p->waitOutput([&banner](auto& out, auto&) { return out.size() >= banner.size(); }, 20s))
        << shown << "\n"
        << p->out() << p->err();
    EXPECT_EQ(p->out(), c.banner) << shown;
    auto conn = server.waitConnection(0, 20s);
    ASSERT_TRUE(conn) << shown << p->err();
    const std::string raw = conn->raw();
    EXPECT_NE(raw.find(R"("token":"tok",)"), std::string::npos) << shown << raw;
    // The closing quote is part of the search, so an address that merely begins with the expected
    // one does not pass.
    EXPECT_NE(raw.find(R"("local_addr":")" + c.localAddr + '"'), std::string::npos) << shown << raw;
    p->kill();
    p->wait();
    EXPECT_EQ(p->err(), "") << shown;
  }
}

// What a browser shows after following `url` and the redirects on its way.
std::string browse(const std::string& url) {
  // The request runs on the calling thread inside io.run(), which returns once the coroutine has
  // finished. The lambda can therefore hold the local variables by reference.
  boost::asio::io_context io;
  http::Client web(io.get_executor());
  // This text remains if the coroutine ends with an exception, because the completion handler
  // discards it. The caller's comparison then fails with "no answer".
  std::string shown = "no answer";
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        http::Request req;
        req.url = url;
        req.maxRedirects = 10;
        req.timeout = 10s;
        auto reply = co_await web.send(std::move(req));
        // A reply becomes its status and body, such as "200 OK portwick login succeeded...", and a
        // request that failed becomes its error text, so callers compare one string in either
        // case.
        shown = reply ? reply->statusText() + " " + reply->body : reply.error().text();
      },
      [](std::exception_ptr) {});
  io.run();
  return shown;
}

// The exact bytes a login must save: two spaces of indentation, the keys in this order and a final
// line end. The values are inserted without escaping, so they must not contain quotes or
// backslashes.
std::string settingsText(const std::string& api, const std::string& server,
                         const std::string& token) {
  return "{\n  \"api_url\": \"" + api + "\",\n  \"server_addr\": \"" + server +
         "\",\n  \"token\": \"" + token + "\"\n}\n";
}

TEST_F(CliTest, TokenLogin) {
  FakeWebAPI api;
  const std::string token = api.account().token;
  // The API address ends in two slashes on purpose. The success message repeats it as typed, while
  // the saved file must hold it without them.
  Outcome ok =
      run({"login", "--token", token, "--api-url", api.url("//"), "--server", "edge:9000"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "Login successful:\n  user: alice (admin)\n  api: " + api.url("//") +
                        "\n  control: edge:9000\n");
  EXPECT_EQ(ok.err, "");
  const std::string file = home.path() + "/config/portwick/config.json";
  EXPECT_EQ(test::readFile(file), settingsText(api.url(), "edge:9000", token));

  // A refused token changes nothing. The token comes from the environment, the API URL
  // from the settings file, and a positional argument ends the flags.
  extraEnv["PORTWICK_TOKEN"] = "wrong-token";
  Outcome refused = run({"login", "extra", "--token", token});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "portwick login: login failed with status 401 Unauthorized\n");
  // The header shows which token was tried: the environment's goes ahead of the one the first
  // login stored, and the flag after "extra" was not read.
  EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer wrong-token");
  EXPECT_EQ(test::readFile(file), settingsText(api.url(), "edge:9000", token));
}

TEST_F(CliTest, BrowserLogin) {
  FakeWebAPI api;
  installBrowser();
  // A stored token does not make this a token login; the web app URL is the flag's.
  writeSettings(R"({"api_url":"http://stored.example.com","token":"old"})");
  // The variable outranks the stored api_url, so the login URL must carry this address,
  // percent-encoded: ":" becomes %3A and "/" becomes %2F.
  extraEnv["PORTWICK_API_URL"] = "http://api.example.com";
  auto p = start({"login", "--web-url", api.url()});
  // The process is still waiting for its login at this point. The recorded URL has to be followed
  // first, because that is what lets the wait for the exit below succeed.
  const std::string loginURL = openedURL();
  ASSERT_TRUE(loginURL.starts_with(api.url("/cli-login?api_url=http%3A%2F%2Fapi.example.com&")))
      << loginURL << p->err();
  EXPECT_EQ(browse(loginURL), "200 OK portwick login succeeded. You can return to the terminal.");
  EXPECT_EQ(p->wait(), 0) << p->err();
  EXPECT_EQ(p->out(),
            "Login successful:\n  user: alice (admin)\n  api: http://api.example.com\n"
            "  control: 127.0.0.1:9000\n");
  EXPECT_EQ(p->err(), "");
  // The saved API address is the one the exchange handed out, not the address from the environment
  // that the success message shows.
  EXPECT_EQ(test::readFile(home.path() + "/config/portwick/config.json"),
            settingsText(api.url(), "127.0.0.1:9000", api.account().token));
}

// Without a browser (none is installed here) the login page's URL is shown at once, and
// the login waits on: the page opened by hand logs the user in.
TEST_F(CliTest, BrowserLoginWithoutABrowserShowsTheURLAtOnce) {
  FakeWebAPI api;
  // installBrowser() is not called, so the launcher named by the environment does not exist and
  // starting it fails.
  auto p = start({"login", "--web-url", api.url()});
  const std::string head = "Open this URL to continue login:\n  ";
  ASSERT_TRUE(p->waitOutput(
      [](const std::string&, const std::string& err) {
        // The heading holds one line end and the URL is followed by the second, so two of them
        // mean that the URL has arrived complete and can be cut out.
        return std::count(err.begin(), err.end(), '\n') >= 2;
      },
      20s))
      << p->err();
  const std::string err = p->err();
  ASSERT_TRUE(err.starts_with(head)) << err;
  // Drops the heading in front and the single line end behind, which leaves the bare URL.
  const std::string loginURL = err.substr(head.size(), err.size() - head.size() - 1);
  EXPECT_TRUE(loginURL.starts_with(api.url("/cli-login?api_url="))) << loginURL;
  EXPECT_EQ(browse(loginURL), "200 OK portwick login succeeded. You can return to the terminal.");
  EXPECT_EQ(p->wait(), 0) << p->err();
  EXPECT_EQ(p->out(),
            "Login successful:\n  user: alice (admin)\n  api: http://127.0.0.1:8080\n"
            "  control: 127.0.0.1:9000\n");
  EXPECT_EQ(p->err(), head + loginURL + "\n");
}

// The web app and API addresses of a browser login come from --web-url and --api-url, the
// control address shown from --server, in any order; the settings file keeps what the
// exchange handed out.
TEST_F(CliTest, BrowserLoginThroughTheAddressFlags) {
  FakeWebAPI api;
  installBrowser();
  std::string encodedAPI;
  for (const char ch : api.url()) {
    if (ch == ':') {
      encodedAPI += "%3A";
    } else if (ch == '/') {
      encodedAPI += "%2F";
    } else {
      encodedAPI += ch;
    }
  }
  const std::vector<std::string> orders[] = {
      {"login", "--web-url", api.url(), "--api-url", api.url(), "--server", "edge:9000"},
      {"login", "--server", "edge:9000", "--api-url", api.url(), "--web-url", api.url()},
  };
  for (const auto& args : orders) {
    // Both rounds use one home folder. With the first round's record left there, openedURL() would
    // return that old URL at once. In the first round there is nothing to remove, which is no
    // error.
    std::filesystem::remove(home.path() + "/browser.url");
    auto p = start(args);
    const std::string loginURL = openedURL();
    ASSERT_TRUE(loginURL.starts_with(api.url("/cli-login?api_url=" + encodedAPI + "&")))
        << loginURL << p->err();
    EXPECT_EQ(browse(loginURL), "200 OK portwick login succeeded. You can return to the terminal.");
    EXPECT_EQ(p->wait(20s), 0) << p->err();
    EXPECT_EQ(p->out(), "Login successful:\n  user: alice (admin)\n  api: " + api.url() +
                            "\n  control: edge:9000\n");
    EXPECT_EQ(p->err(), "");
    EXPECT_EQ(test::readFile(home.path() + "/config/portwick/config.json"),
              settingsText(api.url(), "127.0.0.1:9000", api.account().token));
  }
}

// A callback without the login's state is refused, and the login waits on for the right one.
TEST_F(CliTest, BrowserLoginOutlastsAWrongState) {
  FakeWebAPI api;
  api.setApproval(FakeWebAPI::Approval::kWrongState);
  installBrowser();
  auto p = start({"login", "--web-url", api.url()});
  const std::string loginURL = openedURL();
  // The same URL is used twice in this test, and what changes is how the fake web API answers it.
  // With the wrong state, the browser must be shown the refusal.
  EXPECT_EQ(browse(loginURL), "400 Bad Request invalid login state\n");
  // Up to here the web API has seen nothing but the login page, so the refused callback did not
  // lead to an exchange, and the next line checks that nothing was saved.
  for (const auto& r : api.requests()) EXPECT_TRUE(r.target.starts_with("/cli-login?")) << r.target;
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/config/portwick/config.json"));

  // The login was not restarted: the process and its URL are the same, so the refused callback
  // must have left the expected state in force.
  api.setApproval(FakeWebAPI::Approval::kRightState);
  EXPECT_EQ(browse(loginURL), "200 OK portwick login succeeded. You can return to the terminal.");
  EXPECT_EQ(p->wait(), 0) << p->err();
  EXPECT_EQ(p->out(),
            "Login successful:\n  user: alice (admin)\n  api: http://127.0.0.1:8080\n"
            "  control: 127.0.0.1:9000\n");
  EXPECT_EQ(p->err(), "");
  EXPECT_EQ(test::readFile(home.path() + "/config/portwick/config.json"),
            settingsText(api.url(), "127.0.0.1:9000", api.account().token));
}

TEST_F(CliTest, CustomDomainShowsInTheBanner) {
  FakeControlServer server;
  server.setRegisterReply([](const protocol::Message&, std::size_t) {
    // The id contains a space on purpose. It has to be escaped when it becomes part of a path, so
    // "t 1" appears as "t%201" in the request below.
    return FakeControlServer::registered("http", "t 1", 0);
  });
  FakeWebAPI api;
  const std::string token = api.account().token;
  // The --web-url address receives the domain request. It is given with a final slash, yet the
  // expected target begins with a single one.
  auto p = start({"http", "3000", "--domain", "d.example.com.", "--server", server.address(),
                  "--token", token, "--web-url", api.url("/")});
  ASSERT_TRUE(p->waitOutput([](auto& out, auto&) {
    return out.find("https://d.example.com") != out.npos;
  })) << p->out()
      << p->err();
  auto patch = api.waitRequest(0);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->method, "PATCH");
  EXPECT_EQ(patch->target, "/api/client/tunnels/t%201");
  // The domain is sent as typed, with its final dot. The search in the banner above stops before
  // the dot, so it would match with or without one.
  EXPECT_EQ(patch->body, R"({"customDomain":"d.example.com."})");
  EXPECT_EQ(p->out().find(token), std::string::npos);
  p->kill();
}

TEST_F(CliTest, HttpTunnelCarriesARequestToTheLocalService) {
  // The local service repeats the method and the target in its answer, so the reply that comes
  // back through the tunnel also proves what reached the service. The body is checked separately,
  // from the recorded request.
  test::LocalHttpServer local([](const test::ReceivedRequest& r) {
    return test::Reply::text("hello " + r.method + " " + r.target);
  });
  FakeControlServer server;
  server.setRegisterReply([](const protocol::Message&, std::size_t) {
    return FakeControlServer::registered("http", "t1", 0);
  });
  auto p =
      start({"http", std::to_string(local.port()), "--server", server.address(), "--token", "t"});
  ASSERT_TRUE(p->waitOutput([](auto& out, auto&) { return out.find("->") != out.npos; }))
      << p->out() << p->err();
  EXPECT_EQ(p->out(), "Tunnel active:\n  https://t1.tunnel.example.com -> http://127.0.0.1:" +
                          std::to_string(local.port()) + "\n");
  auto conn = server.waitConnection(0);
  // The fake server now plays the public side: a visitor's request travels as a message on the
  // control connection, and the program turns it into an HTTP request to the local port.
  protocol::Message request;
  request.Type = protocol::msg::kHTTPRequest;
  request.RequestID = "r1";
  request.Method = "POST";
  request.URL = "/hello?x=1";
  request.Body = "body";
  conn->send(request);
  // Message 0 on this connection was the registration, so the answer to the request is message 1.
  auto reply = conn->waitMessage(1, 20s);
  ASSERT_TRUE(reply) << p->out() << p->err();
  EXPECT_EQ(reply->Type, protocol::msg::kHTTPResponse);
  // The id ties an answer to its request, so it must come back unchanged.
  EXPECT_EQ(reply->RequestID, "r1");
  EXPECT_EQ(reply->StatusCode, 200);
  EXPECT_EQ(reply->Body, "hello POST /hello?x=1");
  auto got = local.waitRequest(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "body");
  p->kill();
}

#ifndef _WIN32
// Started with standard output and error closed, the tunnel opens them on /dev/null before
// anything else, so that its sockets and files never take their numbers (and the banner
// never goes into one of them); the tunnel works as ever.
TEST_F(CliTest, ClosedStandardStreamsAreOpenedOnTheNullDevice) {
  test::LocalHttpServer local;
  FakeControlServer server;
  server.setRegisterReply([](const protocol::Message&, std::size_t) {
    return FakeControlServer::registered("http", "t1", 0);
  });
  // The shell takes the word after the script as $0 and the rest as $@, so it runs portwick with
  // its arguments after closing descriptors 1 and 2. With exec the program replaces the shell and
  // keeps its process id, which the /proc lookup below depends on.
  Process p({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-", test::binaryPath("portwick"),
             "http", std::to_string(local.port()), "--server", server.address(), "--token", "t"},
            env());
  auto conn = server.waitConnection(0);
  ASSERT_TRUE(conn);
  // There is no banner to wait for with the output closed, so the registration on the wire is the
  // sign that the program is up and its descriptors can be looked at.
  ASSERT_TRUE(conn->waitMessage(0)) << "no register";
  for (int fd : {1, 2}) {
    // The links under /proc name what a process holds open under each descriptor number, so they
    // are read while the program is still running.
    const std::string link = fmt::format("/proc/{}/fd/{}", p.pid(), fd);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), "/dev/null") << link;
  }
  protocol::Message request;
  request.Type = protocol::msg::kHTTPRequest;
  request.RequestID = "r1";
  request.URL = "/";
  conn->send(request);
  auto reply = conn->waitMessage(1, 20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, protocol::msg::kHTTPResponse) << "only messages on the connection";
  EXPECT_EQ(reply->StatusCode, 200);
  p.kill();
}
#endif

TEST_F(CliTest, TcpTunnelCarriesAConnectionToTheLocalService) {
  test::LocalTCPService local;
  FakeControlServer server;
  server.setRegisterReply([](const protocol::Message&, std::size_t) {
    return FakeControlServer::registered("tcp", "t1", 30001);
  });
  // Answers the program's attach on the data connection. The payload of both directions is
  // expected to flow after this answer.
  server.setAttachReply([](const protocol::Message&, std::size_t) {
    return FakeControlServer::AttachAnswer{FakeControlServer::attachReply("attached")};
  });
  auto p =
      start({"tcp", std::to_string(local.port()), "--server", server.address(), "--token", "t"});
  ASSERT_TRUE(p->waitOutput([](auto& out, auto&) { return out.find("->") != out.npos; }))
      << p->out() << p->err();
  auto conn = server.waitConnection(0);
  protocol::Message open;
  // The open message on the control connection tells the program of a new visitor. It then makes a
  // separate data connection to the server and a connection to the local port, and carries bytes
  // between the two.
  open.Type = protocol::msg::kTCPOpen;
  open.ConnID = "c1";
  conn->send(open);
  auto data = server.waitDataConnection(0, 20s);
  ASSERT_TRUE(data) << p->out() << p->err();
  auto accepted = local.waitAccepted(0, 20s);
  ASSERT_TRUE(accepted);
  // Both sides send before either one is read, so the two directions must work at the same time
  // and not in turns.
  data->sendRaw("from the public side");
  accepted->send("from the local service");
  // The numbers are the lengths of the texts: "from the public side" has 20 characters and "from
  // the local service" has 22. Waiting for the full length matters because TCP may deliver a text
  // in parts.
  EXPECT_TRUE(accepted->waitReceived(20, 20s));
  EXPECT_TRUE(data->waitPayload(22, 20s));
  EXPECT_EQ(accepted->received(), "from the public side");
  EXPECT_EQ(data->payload(), "from the local service");
  p->kill();
}

TEST_F(CliTest, UdpTunnelCarriesADatagramBothWays) {
  test::LocalUDPService local;
  FakeControlServer server;
  server.setRegisterReply([](const protocol::Message&, std::size_t) {
    return FakeControlServer::registered("udp", "t1", 30002);
  });
  auto p =
      start({"udp", std::to_string(local.port()), "--server", server.address(), "--token", "t"});
  ASSERT_TRUE(p->waitOutput([](auto& out, auto&) { return out.find("->") != out.npos; }))
      << p->out() << p->err();
  auto conn = server.waitConnection(0);
  protocol::Message datagram;
  // Unlike TCP, datagrams travel inside messages on the control connection in both directions, so
  // this test sets no attach reply and waits for no data connection.
  datagram.Type = protocol::msg::kUDPData;
  datagram.ConnID = "peer-1";
  datagram.Data = "question";
  conn->send(datagram);
  auto got = local.waitDatagram(0, 20s);
  ASSERT_TRUE(got) << p->out() << p->err();
  EXPECT_EQ(got->bytes, "question");
  // The service answers the address the question came from, which is the program's own socket. The
  // program has to map that back to the visitor, so the reply must carry "peer-1" again.
  local.sendTo(got->from, "answer");
  // Message 0 was the registration, so the returned datagram is message 1.
  auto reply = conn->waitMessage(1, 20s);
  ASSERT_TRUE(reply) << p->out() << p->err();
  EXPECT_EQ(reply->Type, protocol::msg::kUDPData);
  EXPECT_EQ(reply->ConnID, "peer-1");
  EXPECT_EQ(reply->Data, "answer");
  p->kill();
}

}  // namespace
}  // namespace portwick
