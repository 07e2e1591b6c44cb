#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observe/metrics.hpp"
#include "tunnel/events.hpp"

namespace portwick::tunnel {
class Client;
}

// The tunnels of the process as an operator sees them: each one's state, and the board that
// the metrics page, the agent API and the service manager's status read.
namespace portwick::observe {

// What one tunnel is doing, from its events: connecting (before its first registration and
// after each loss), up (registered) or stopped (not running: never started, or stopped;
// for good: an event that comes after the stop changes nothing).
class TunnelStatus final : public tunnel::EventObserver {
 public:
  enum class State { Connecting, Up, Stopped };
  using Clock = std::chrono::system_clock;
  using Now = Clock::time_point (*)();

  // Starts connecting now. `changed` is called after each change of state.
  explicit TunnelStatus(std::function<void()> changed = {}, Now now = Clock::now);

  void registered(const tunnel::Registration& r) override;
  void lost(std::string_view why) override;
  // The tunnel does not run (any more).
  void stop();

  State state() const { return state_; }
  // When the state last changed.
  Clock::time_point since() const { return since_; }
  // The public address of the last registration; empty before the first.
  const std::string& address() const { return address_; }
  // Why the last control connection ended or could not be made; empty before any did.
  const std::string& lastError() const { return lastError_; }
  // The edge has answered it once at least: it registered, or its first attempt failed (a
  // refusal, or an edge that cannot be reached), so a start need not wait for it longer.
  bool answered() const { return answered_; }

 private:
  void become(State s);

  std::function<void()> changed_;
  Now now_;
  State state_ = State::Connecting;
  Clock::time_point since_;
  std::string address_;
  std::string lastError_;
  bool answered_ = false;
};

// "connecting", "up" or "stopped".
std::string_view stateName(TunnelStatus::State s);

// One tunnel as the process shows it.
struct TunnelView {
  std::string name;
  std::string kind;   // as the tunnels file names it: http, tcp, udp or minecraft
  std::string local;  // the local service, host:port
  std::shared_ptr<TunnelStatus> status;
  std::shared_ptr<TunnelMetrics> metrics;  // none while it does not run
  std::function<TunnelState()> read;       // what it holds and has forwarded; none likewise
  bool running() const { return metrics != nullptr; }
};

// Every tunnel of the process, in order, running or not. Use it from its event loop's
// thread only.
class TunnelBoard {
 public:
  // Adds `view`, or puts it in the place of the tunnel of its name.
  void put(TunnelView view);
  void remove(std::string_view name);
  // Shows exactly `views`, in their order.
  void set(std::vector<TunnelView> views) { tunnels_ = std::move(views); }
  const std::vector<TunnelView>& tunnels() const { return tunnels_; }
  const TunnelView* find(std::string_view name) const;

  // The metrics page's samples of the running tunnels, at `now`.
  std::vector<TunnelSample> samples(tunnel::EventClock::time_point now) const;
  // Every running tunnel is registered (so also when none runs).
  bool ready() const;

 private:
  std::vector<TunnelView> tunnels_;
};

// A tunnel that does not run, as the board shows it.
TunnelView stoppedTunnel(std::string name, std::string kind, std::string local);

// Starts watching `client`, the tunnel `name` of kind `kind`: its status (with `changed`)
// and its metrics hear its events from now on, and its view reads what it holds. With
// `boardLoop` (the board's, when the tunnel runs on another loop), the status hears them
// there, posted in their order, so that whoever reads the board on its loop sees each
// change together with its `changed`; the metrics hear them where they happen.
TunnelView watchTunnel(tunnel::Client& client, std::string name, std::string kind,
                       std::function<void()> changed = {},
                       std::optional<boost::asio::any_io_executor> boardLoop = std::nullopt);

}  // namespace portwick::observe
