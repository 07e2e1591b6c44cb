#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "account/settings.hpp"
#include "cli/command_input.hpp"
#include "cli/command_settings.hpp"
#include "cli/commands.hpp"
#include "cli/defaults.hpp"
#include "cli/doctor.hpp"
#include "cli/flags.hpp"
#include "cli/frontend.hpp"
#include "common/text.hpp"
#include "http/own_loop.hpp"
#include "inspect/inspector.hpp"
#include "net/host_port.hpp"
#include "net/proxy_env.hpp"
#include "observe/event_log.hpp"
#include "observe/metrics_server.hpp"

namespace portwick::cli {

namespace {

using doctor::Check;
using doctor::Verdict;

// The settings file, read as every command reads it. A file that cannot be read is a
// failed check, not the end: the built-in defaults stand in for it.
Check settingsCheck(account::StoredConfig& stored) {
  const account::StoredConfig defaults = defaultStoredConfig();
  stored = defaults;
  auto path = account::configPath();
  if (!path) return {"settings", Verdict::Failed, path.error().text()};
  auto loaded = account::LoadStoredConfig(defaults);
  if (!loaded) return {"settings", Verdict::Failed, fmt::format("{}: {}", *path, loaded.error())};
  stored = std::move(*loaded);
  if (stored == defaults) {
    return {"settings", Verdict::OK,
            fmt::format("{}: nothing stored, the built-in defaults apply", *path)};
  }
  return {"settings", Verdict::OK, *path};
}

// The variables that a tunnel reads at start and refuses to start with when they are
// wrong; nothing when none is set.
std::optional<Check> variablesCheck(const CommandSettings& s) {
  std::vector<std::string> wrong;
  std::vector<std::string> fine;
  auto note = [&](const std::string& value, const char* name, auto&& parsed) {
    if (value.empty()) return;
    if (!parsed) {
      wrong.push_back(parsed.error().text());
    } else {
      fine.push_back(name);
    }
  };
  note(s.log, "PORTWICK_LOG", observe::logTarget(s.log.c_str()));
  note(s.metrics, "PORTWICK_METRICS", observe::metricsAddress(s.metrics.c_str()));
  note(s.inspect, "PORTWICK_INSPECT", inspect::addressFromSetting(s.inspect.c_str()));
  if (wrong.empty() && fine.empty()) return std::nullopt;
  if (!wrong.empty()) {
    return Check{"variables", Verdict::Failed, fmt::format("{}", fmt::join(wrong, "; "))};
  }
  return Check{"variables", Verdict::OK, fmt::format("{} usable", fmt::join(fine, ", "))};
}

// A tunnel the command line names after the flags, as a tunnel command would run it:
// KIND PORT, then that command's --host among the flags that may follow.
struct NamedTunnel {
  protocol::TunnelKind kind;
  std::string appProfile;
  std::uint16_t port;
};

std::optional<NamedTunnel> namedTunnel(const std::vector<std::string>& rest) {
  const std::string_view word = rest[0];
  std::optional<protocol::TunnelKind> kind =
      word == "minecraft" ? protocol::TunnelKind::TCP : protocol::parseTunnelKind(word);
  if (!kind || rest.size() < 2) {
    fmt::print(stderr,
               "portwick doctor: {} is no tunnel: give http, tcp, udp or minecraft and a port\n",
               quote(word));
    return std::nullopt;
  }
  const auto port = parsePort(rest[1]);
  if (!port) {
    fmt::print(stderr, "invalid port: {}\n", quote(rest[1]));
    return std::nullopt;
  }
  return NamedTunnel{*kind, word == "minecraft" ? "minecraft" : "", *port};
}

}  // namespace

int runDoctor(const std::vector<std::string>& args) {
  account::StoredConfig stored;
  const Check settingsLoaded = settingsCheck(stored);
  FlagSet flags("doctor");
  CommandSettings settings;
  bindSettingFlags(
      flags, settings, stored,
      {SettingFlag::Server, SettingFlag::APIURL, SettingFlag::Token, SettingFlag::LocalHost,
       SettingFlag::Inspect, SettingFlag::Log, SettingFlag::Metrics});
  bool json = false;
  flags.bind(json, "json", "print the checks as one JSON object, for scripts");
  if (!parseFlagsOrReport(flags, args)) return kExitFailure;

  // The tunnels whose local services are checked: today the one the command line names.
  // A tunnels file plugs in here: its load goes to `in.loaded` as a check of its own
  // ("tunnels file"), each of its tunnels to `in.tunnels`.
  std::optional<NamedTunnel> named;
  if (!flags.rest().empty()) {
    named = namedTunnel(flags.rest());
    if (!named) return kExitFailure;
    const std::vector<std::string> after(flags.rest().begin() + 2, flags.rest().end());
    if (!parseFlagsOrReport(flags, after)) return kExitFailure;
  }

  doctor::Input in;
  in.loaded.push_back(settingsLoaded);
  if (auto variables = variablesCheck(settings)) in.loaded.push_back(std::move(*variables));
  in.server = settings.server;
  in.apiURL = settings.apiURL;
  in.token = settings.token;
  in.proxy = net::readProxyEnvironment([](const char* name) { return std::getenv(name); });
  if (named) {
    in.tunnels.push_back({named->kind, named->appProfile,
                          net::joinHostPort(settings.localHost, std::to_string(named->port))});
  }
  auto checks = http::runBlocking<std::vector<Check>>(
      [&in](http::Client& web) { return doctor::runChecks(web, std::move(in)); });
  if (!checks) {
    fmt::print(stderr, "portwick doctor: {}\n", checks.error());
    return kExitFailure;
  }
  fmt::print("{}", json ? doctor::reportJSON(*checks) : doctor::reportText(*checks));
  std::fflush(stdout);
  return doctor::allPassed(*checks) ? kExitOK : kExitFailure;
}

}  // namespace portwick::cli
