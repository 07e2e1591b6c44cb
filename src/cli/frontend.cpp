#include "cli/frontend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "cli/commands.hpp"
#include "cli/defaults.hpp"
#include "common/build_info.hpp"
#include "platform/browser.hpp"
#include "protocol/tunnel_kind.hpp"
#include "update/updater.hpp"

namespace portwick::cli {

namespace {

using Args = std::vector<std::string>;

int showVersion(const Args&) {
  runVersion();
  return kExitOK;
}

// A command word, what runs it with the arguments after that word, and its line in the
// usage text ("{web}" stands for the web address); an alias or a command documented
// elsewhere (the README, the man page) has none.
struct Command {
  std::string_view name;
  int (*run)(const Args& rest);
  std::string_view usage = {};
};

// The dispatch table: the first argument, compared whole and case-sensitively; a word that
// is not here prints the usage text and fails. The usage text lists the commands in this
// order.
const Command kCommands[] = {
    {"login", runLogin,
     "login [--token <token>] [--web-url http://127.0.0.1:3000] [--api-url "
     "http://127.0.0.1:8080] [--server 127.0.0.1:9000]"},
    {"gui", runGUI, "gui [--web-url {web}] [--path /dashboard]"},
    {"version", showVersion, "version"},
    {"http", [](const Args& rest) { return runTunnel(protocol::TunnelKind::HTTP, "", rest); },
     "http <port> [--domain app.example.com] [--server host:port] [--token token] [--gui]"},
    {"tcp", [](const Args& rest) { return runTunnel(protocol::TunnelKind::TCP, "", rest); },
     "tcp <port> [--server host:port] [--token token] [--app minecraft] [--srv-name "
     "play.example.com]"},
    {"udp", [](const Args& rest) { return runTunnel(protocol::TunnelKind::UDP, "", rest); },
     "udp <port> [--server host:port] [--token token]"},
    // An alias: a TCP tunnel with the minecraft profile.
    {"minecraft",
     [](const Args& rest) { return runTunnel(protocol::TunnelKind::TCP, "minecraft", rest); },
     "minecraft <port> [--server host:port] [--token token]"},
    {"--gui", runGUI, "--gui"},
    {"--version", showVersion, "--version"},
    {"-version", showVersion},
    {"-v", showVersion},
    {"doctor", runDoctor},
    // Several tunnels from the tunnels file.
    {"start", [](const Args& rest) { return runStart(rest); }},
    {"config", runConfig},
    {"service", runService},
};

}  // namespace

std::string usageText() {
  std::string out = "Usage:\n";
  for (const Command& c : kCommands) {
    if (c.usage.empty()) continue;
    std::string line(c.usage);
    if (const auto at = line.find("{web}"); at != std::string::npos) {
      line.replace(at, 5, build::webAddress());
    }
    out += "  portwick " + line + "\n";
  }
  return out;
}

void usage() {
  fmt::print(stderr, "{}", usageText());
  std::fflush(stderr);
}

std::string versionText() {
  std::string out =
      fmt::format("portwick version: {}\ndefault api: {}\ndefault control: {}\ndefault web: {}\n",
                  build::version(), defaultAPIURL(), defaultControlAddr(), defaultWebAppURL());
  if (!build::manifestURL().empty()) {
    out += fmt::format("update manifest: {}\n", build::manifestURL());
  }
  return out;
}

void runVersion() {
  fmt::print("{}", versionText());
  std::fflush(stdout);
}

void maybePauseWindows() {
  if (isDevelopmentBuild()) return;
  fmt::print(stderr,
             "\n"
             "portwick is a command-line application.\n"
             "Examples:\n"
             "  portwick login\n"
             "  portwick http 3000\n"
             "  portwick tcp 25565\n"
             "  portwick udp 53\n"
             "  portwick minecraft 25565\n"
             "\n"
             "Press Enter to close this window.\n");
  std::fflush(stderr);
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
}

int openWebPage(const std::string& url) {
  if (auto err = platform::OpenBrowser(url); !err) {
    fmt::print(stderr, "portwick gui: {}\nOpen this URL manually:\n  {}\n", err.error(), url);
    std::fflush(stderr);
    return kExitFailure;
  }
  fmt::print("Opened portwick GUI:\n  {}\n", url);
  std::fflush(stdout);
  return kExitOK;
}

int runMain(const std::vector<std::string>& args) {
  // The settings defaults (defaultStoredConfig) follow from the build alone, so every
  // command that loads the settings takes them from there.
  // A copy run as a service never replaces itself: its file is the service's (it says so
  // in its log).
  auto updated = isServiceRun(args)
                     ? Result<bool>(false)
                     : update::MaybeAutoUpdate(args, build::version(), build::manifestURL());
  if (!updated) {
    fmt::print(stderr, "auto-update skipped: {}\n", updated.error());
    std::fflush(stderr);
  } else if (*updated) {
    fmt::print(stderr, "portwick updated. Restarting...\n");
    std::fflush(stderr);
    // On Windows the swap script starts the new program once this process has ended.
    if (!update::kRestartsInPlace) return kExitOK;
    // Returns only when the new program could not be started; this one then does the work.
    const Error failed = update::RestartUpdated(args);
    fmt::print(stderr, "portwick restart failed: {}\n", failed);
    std::fflush(stderr);
  }

  if (args.size() < 2) {
    usage();
    maybePauseWindows();
    return kExitFailure;
  }

  const std::string& command = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());

  const auto found = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&command](const Command& c) { return c.name == command; });
  if (found != std::end(kCommands)) return found->run(rest);

  usage();
  return kExitFailure;
}

}  // namespace portwick::cli
