#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "cli/command_input.hpp"
#include "cli/commands.hpp"
#include "cli/defaults.hpp"
#include "cli/flags.hpp"
#include "cli/frontend.hpp"
#include "cli/tunnel_plans.hpp"
#include "platform/cores.hpp"
#include "setup/runner.hpp"

namespace portwick::cli {

namespace {

constexpr const char* kConfigHelp =
    "the tunnels file (default: PORTWICK_TUNNELS, else tunnels.toml in the settings folder)";

// Parses `args`: flags anywhere among the names, which are the arguments that are not
// flags. False after the parser has reported a mistake.
bool parseNamesAndFlags(FlagSet& flags, std::vector<std::string> args,
                        std::vector<std::string>& names) {
  for (;;) {
    if (!parseFlagsOrReport(flags, args)) return false;
    const std::vector<std::string> rest = flags.rest();
    if (rest.empty()) return true;
    names.push_back(rest.front());
    args.assign(rest.begin() + 1, rest.end());
  }
}

void printErrors(const std::vector<std::string>& errors) {
  for (const auto& e : errors) fmt::print(stderr, "{}\n", e);
  std::fflush(stderr);
}

}  // namespace

int runStart(const std::vector<std::string>& args, platform::CommandControl* control) {
  FlagSet flags("start");
  std::string config;
  flags.bind(config, "config", kConfigHelp);
  std::vector<std::string> names;
  if (!parseNamesAndFlags(flags, args, names)) return kExitFailure;

  auto path = tunnelsFilePath(config);
  if (!path) {
    fmt::print(stderr, "portwick: {}\n", path.error());
    return kExitFailure;
  }
  auto stored = loadSettingsOrReport();
  if (!stored) return kExitFailure;
  setup::Reloaded first = planFromFile(*path, *stored, names);
  if (!first.plan) {
    printErrors(first.errors);
    return kExitFailure;
  }
  const auto& tunnels = first.plan->tunnels;
  if (std::none_of(tunnels.begin(), tunnels.end(), [](const auto& t) { return t.run; })) {
    fmt::print(stderr, "{}: every tunnel is disabled: name the ones to start, or enable one\n",
               *path);
    return kExitFailure;
  }

  printInsecureNotices(*first.plan, true);

  setup::RunOptions options;
  options.set.attachDomain = customDomains();
  // A loop per core that the process may use, as tunnels come to need them.
  options.set.loops = platform::usableCores();
  // A reload reads the settings and the file again, for the same names.
  options.reload = [path = *path, names]() -> setup::Reloaded {
    auto stored = account::LoadStoredConfig(defaultStoredConfig());
    if (!stored) return {.plan = std::nullopt, .errors = {"load config: " + stored.error().text()}};
    return planFromFile(path, *stored, names);
  };
  options.control = control;
  if (auto err = setup::runTunnels(*first.plan, std::move(options))) {
    fmt::print(stderr, "portwick: {}\n", *err);
    return kExitFailure;
  }
  return kExitOK;
}

int runConfig(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "check") {
    fmt::print(stderr, "Usage:\n  portwick config check [--config FILE]\n");
    return kExitFailure;
  }
  FlagSet flags("config check");
  std::string config;
  flags.bind(config, "config", kConfigHelp);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (!parseFlagsOrReport(flags, rest)) return kExitFailure;

  auto path = tunnelsFilePath(config);
  if (!path) {
    fmt::print(stderr, "portwick: {}\n", path.error());
    return kExitFailure;
  }
  auto stored = loadSettingsOrReport();
  if (!stored) return kExitFailure;
  setup::Reloaded checked = planFromFile(*path, *stored, {});
  if (!checked.plan) {
    printErrors(checked.errors);
    return kExitFailure;
  }
  fmt::print("{}", describePlan(*checked.plan));
  std::fflush(stdout);
  return kExitOK;
}

}  // namespace portwick::cli
