/*
 * Brings a plan's tunnels up and holds the calling thread in an event loop until a failure or a
 * stop. Configurations are checked first, then the shared companions start, the callbacks and
 * signal waits are set, and only then are the tunnels applied and the loop run. Cancelling the
 * `failed` timer is what lets the loop finish, with `failure` or `stopped` telling why. Reloads
 * from the signal and from the service runner go through one lambda, which puts the change of
 * tunnels between two messages to the service manager.
 */
#include "setup/runner.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/tasks.hpp"
#include "http/own_loop.hpp"
#include "observe/log_line.hpp"
#include "platform/service_notify.hpp"
#include "setup/service_status.hpp"

namespace portwick::setup {

namespace asio = boost::asio;

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

void logLine(TunnelSet& set, observe::LogLine& line) {
  if (set.logOutput()) set.logOutput()->write(line.finish());
}

}  // namespace

// Groups without names are left out, but the unchanged count is there even at 0, so the line has
// at least one part. With a and b started and 3 kept it reads "portwick: reloaded: started a, b; 3
// unchanged".
std::string reloadSummary(const PlanChanges& changes) {
  std::vector<std::string> parts;
  if (!changes.started.empty()) parts.push_back("started " + joined(changes.started));
  if (!changes.stopped.empty()) parts.push_back("stopped " + joined(changes.stopped));
  if (!changes.restarted.empty()) parts.push_back("restarted " + joined(changes.restarted));
  parts.push_back(fmt::format("{} unchanged", changes.unchanged.size()));
  std::string out = "portwick: reloaded: ";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out + "\n";
}

void applyReload(TunnelSet& set, const SharedPlan& running, const Reloaded& next, std::FILE* err) {
  const auto now = std::chrono::system_clock::now();
  if (!next.plan) {
    std::string text = "portwick: reload refused, the tunnels run on as they were:\n";
    std::string logged;
    for (const auto& e : next.errors) {
      text += e + "\n";
      logged += (logged.empty() ? "" : "\n") + e;
    }
    fmt::print(err, "{}", text);
    std::fflush(err);
    observe::LogLine line(now, "reload");
    line.text("error", logged);
    logLine(set, line);
    return;
  }
  const PlanChanges changes = set.apply(next.plan->tunnels);
  std::string text = reloadSummary(changes);
  // set.apply() took the tunnels alone. `running` is the shared part from the start of the run, so
  // the notice comes again at each reload while the file differs from it.
  if (!(next.plan->shared == running)) {
    text += "portwick: reload: inspect, metrics and log change at the next start\n";
  }
  fmt::print(err, "{}", text);
  std::fflush(err);
  observe::LogLine line(now, "reload");
  line.number("started", changes.started.size())
      .number("stopped", changes.stopped.size())
      .number("restarted", changes.restarted.size())
      .number("unchanged", changes.unchanged.size());
  logLine(set, line);
}

std::optional<Error> runTunnels(const RunPlan& plan, RunOptions options) {
  for (const TunnelPlan& t : plan.tunnels) {
    if (!t.run) continue;
    if (auto refused = tunnel::checkConfig(t.cfg)) return refused;
  }
  http::OwnLoop loop;
  auto set = TunnelSet::create(loop.executor(), loop.web(), options.set);
  if (auto failed = set->startShared(plan.shared)) return failed;

  ServiceStatus service(platform::ServiceNotifier::fromEnvironment());
  set->onChange([&](const std::string& name) { service.changed(*set->board(), name); });
  std::optional<Error> failure;
  // An expiry that is never reached: the timer serves as an event, and cancel() is what ends the
  // wait on it.
  asio::steady_timer failed(loop.executor(), asio::steady_timer::time_point::max());
  set->onFailure([&](Error e) {
    // The first failure is the one returned; later ones are dropped.
    if (!failure) failure = std::move(e);
    failed.cancel();
  });

  // A stop signal ends the process as it would have ended it uncaught, once the service
  // manager knows and the lines so far are out.
  asio::signal_set stops(loop.executor());
  for (int signo : platform::stopSignals()) stops.add(signo);
  stops.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    service.stopping();
    set->flush(std::chrono::seconds(1));
    platform::endBySignal(signo);
  });
  auto reload = [&] {
    // Only the service runner's hook can get here without a reload function: the signal is not
    // registered then.
    if (!options.reload) {
      fmt::print(options.set.err,
                 "portwick: reload: a one-tunnel command has no file to read again; change its "
                 "command line and restart it\n");
      std::fflush(options.set.err);
      return;
    }
    // While the service is reloading, changed() sends nothing, so the states the tunnels pass
    // through during apply() stay out of the status until reloaded().
    service.reloading();
    applyReload(*set, plan.shared, options.reload(), options.set.err);
    service.reloaded(*set->board());
  };
  asio::signal_set reloads(loop.executor());
  if (auto signo = platform::reloadSignal(); signo && options.reload) {
    reloads.add(*signo);
    spawnTask(loop.executor(), [&]() -> asio::awaitable<void> {
      for (;;) {
        // A signal that comes while reload() runs is queued by the signal set and taken by the
        // next wait.
        auto [ec, got] = co_await reloads.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        reload();
      }
    });
  }

  set->apply(plan.tunnels);
  // Without a name: the set as a whole. With no tunnel running, this call is what sends READY=1.
  service.changed(*set->board());
  // The service runner's requests come from its own thread: each is handed to the loop.
  // The hooks go before the loop does, so that nothing reaches a loop that has ended.
  bool stopped = false;
  platform::CommandControl::Hook reloadHook, stopHook;
  if (options.control != nullptr) {
    const auto ex = loop.executor();
    reloadHook = options.control->onReload([ex, &reload] { asio::post(ex, reload); });
    stopHook = options.control->onStop([ex, &stopped, &service, &failed] {
      asio::post(ex, [&stopped, &service, &failed] {
        stopped = true;
        service.stopping();
        failed.cancel();
      });
    });
    options.control->ready();
  }
  // Nothing ends the loop but a failure: the signals end the process.
  auto ended = loop.run(
      [](asio::steady_timer& failed) -> asio::awaitable<bool> {
        // The timer is a parameter, not a capture: the coroutine's frame keeps its parameters, but
        // not the lambda.
        co_await failed.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return false;
      }(failed),
      "the tunnels stopped");
  set->flush();
  if (failure) return failure;
  if (stopped) return std::nullopt;
  return ended ? Error("internal error: the tunnels stopped") : std::move(ended).error();
}

}  // namespace portwick::setup
