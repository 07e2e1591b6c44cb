#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/command_control.hpp"
#include "setup/plan.hpp"
#include "setup/tunnel_set.hpp"

namespace portwick::setup {

// A plan read again, or the problems that keep it from being read (each a line).
struct Reloaded {
  std::optional<RunPlan> plan;
  std::vector<std::string> errors;
};

struct RunOptions {
  SetOptions set;
  // Reads the plan again when the reload signal (SIGHUP) comes; none: no reload.
  std::function<Reloaded()> reload;
  // The system's service runner, when it runs the command (Windows): it hears that the plan
  // runs, and asks for a reload (as the reload signal does) and a stop (the run ends
  // cleanly). None: the signals alone.
  platform::CommandControl* control = nullptr;
};

// Runs `plan` for the life of the process, until a stop signal ends it (after STOPPING=1 to
// a service manager), and reloads on the reload signal. The companions, the signals and the
// reloads are the calling thread's event loop; the tunnels spread over as many loops as
// `options.set.loops` allows.
// Returns when the plan cannot start (a tunnel whose configuration is refused, checked
// first; a companion that cannot start) or a session failed: the error; or, without an
// error, when the service runner asked it to stop.
std::optional<Error> runTunnels(const RunPlan& plan, RunOptions options);

// Applies a reload to `set`, which runs `running`: the new plan's tunnels, or, when it did
// not load, nothing. What happened goes on `err` and in the event log: the tunnels started,
// stopped and restarted, or the problems. The companions stay as they are (a change of
// them is said to take effect at the next start).
void applyReload(TunnelSet& set, const SharedPlan& running, const Reloaded& next, std::FILE* err);

// The line on `err` after a reload: "portwick: reloaded: started a; stopped b; restarted c;
// 3 unchanged".
std::string reloadSummary(const PlanChanges& changes);

}  // namespace portwick::setup
