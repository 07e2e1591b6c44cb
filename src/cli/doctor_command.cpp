#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "account/settings.hpp"
#include "cli/command_input.hpp"
#include "cli/command_settings.hpp"
#include "cli/commands.hpp"
#include "cli/defaults.hpp"
#include "cli/doctor.hpp"
#include "cli/flags.hpp"
#include "cli/frontend.hpp"
#include "cli/tunnel_plans.hpp"
#include "platform/paths.hpp"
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

// The tunnels file's check, and its running tunnels into `in`: the server and token of the
// first when the command line gave none. `explicitly`: named by --config, so a missing file
// fails; otherwise only a file that exists is read.
void tunnelsFileCheck(const std::string& flag, const account::StoredConfig& stored,
                      bool serverGiven, bool tokenGiven, doctor::Input& in) {
  auto path = tunnelsFilePath(flag);
  if (!path) {
    if (!flag.empty()) in.loaded.push_back({"tunnels file", Verdict::Failed, path.error().text()});
    return;
  }
  std::error_code ec;
  if (flag.empty() && !std::filesystem::exists(platform::pathFromUtf8(*path), ec)) return;
  const setup::Reloaded loaded = planFromFile(*path, stored, {});
  if (!loaded.plan) {
    in.loaded.push_back(
        {"tunnels file", Verdict::Failed, fmt::format("{}", fmt::join(loaded.errors, "; "))});
    return;
  }
  std::size_t running = 0;
  for (const auto& t : loaded.plan->tunnels) {
    if (!t.run) continue;
    if (running++ == 0) {
      if (!serverGiven) in.server = t.cfg.ServerAddr;
      if (!tokenGiven) in.token = t.cfg.Token;
    }
    const bool minecraft = t.kind == "minecraft";
    const auto kind = protocol::parseTunnelKind(minecraft ? "tcp" : t.kind);
    in.tunnels.push_back({kind.value_or(protocol::TunnelKind::HTTP),
                          minecraft ? "minecraft" : t.cfg.AppProfile, t.cfg.LocalAddr});
  }
  in.loaded.push_back({"tunnels file", Verdict::OK,
                       fmt::format("{}: {} of {} tunnels enabled", *path, running,
                                   loaded.plan->tunnels.size())});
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
  std::string config;
  flags.bind(config, "config",
             "the tunnels file whose tunnels are checked (default: PORTWICK_TUNNELS, else "
             "tunnels.toml in the settings folder, when it is there)");
  if (!parseFlagsOrReport(flags, args)) return kExitFailure;

  // The tunnels whose local services are checked: the one the command line names, else
  // those of the tunnels file.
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
    if (!config.empty()) {
      fmt::print(stderr, "portwick doctor: give a tunnel or --config, not both\n");
      return kExitFailure;
    }
    in.tunnels.push_back({named->kind, named->appProfile,
                          net::joinHostPort(settings.localHost, std::to_string(named->port))});
  } else {
    tunnelsFileCheck(config, stored, flags.given("server"), flags.given("token"), in);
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
