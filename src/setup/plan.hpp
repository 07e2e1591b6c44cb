#pragma once

#include <optional>
#include <string>
#include <vector>

#include "inspect/inspector.hpp"
#include "observe/event_log.hpp"
#include "tunnel/config.hpp"

// What the process is to run: its tunnels, each with its name and configuration, and what
// they share. The tunnel commands make a plan of one tunnel; `portwick start` makes one from
// the tunnels file, at start and at each reload.
namespace portwick::setup {

struct TunnelPlan {
  std::string name;
  std::string kind;  // as the tunnels file names it: http, tcp, udp or minecraft
  tunnel::Config cfg;
  bool run = true;  // false: listed, not started (disabled, or not named on the command line)

  friend bool operator==(const TunnelPlan&, const TunnelPlan&) = default;
};

// The companions that every tunnel shares; none of each: off.
struct SharedPlan {
  std::optional<observe::LogTarget> log;
  std::string logSource = "PORTWICK_LOG";  // where the log was asked for, for its errors
  bool keepQuery = false;                  // the log keeps request targets' query strings
  std::optional<http::ListenAddress> metrics;  // the metrics page's and the agent API's
  std::optional<inspect::InspectAddress> inspect;

  friend bool operator==(const SharedPlan& a, const SharedPlan& b) {
    const auto logPath = [](const SharedPlan& p) {
      return p.log ? std::optional<std::string>(p.log->path) : std::nullopt;
    };
    return logPath(a) == logPath(b) && a.keepQuery == b.keepQuery && a.metrics == b.metrics &&
           a.inspect == b.inspect;
  }
};

struct RunPlan {
  SharedPlan shared;
  std::vector<TunnelPlan> tunnels;
};

// What a new plan changes against the running one, by tunnel name, each in the new plan's
// order (stopped ones in the old one's): tunnels to start, to stop, to stop and start again
// with their new configuration, and those left alone.
struct PlanChanges {
  std::vector<std::string> started = {}, stopped = {}, restarted = {}, unchanged = {};
};

PlanChanges compare(const std::vector<TunnelPlan>& running, const std::vector<TunnelPlan>& next);

}  // namespace portwick::setup
