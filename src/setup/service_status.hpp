#pragma once

#include <string>
#include <string_view>

#include "observe/tunnel_board.hpp"
#include "platform/service_notify.hpp"

namespace portwick::setup {

// What the service manager hears of the tunnels (a Type=notify unit): READY=1 once every
// running tunnel has had its first answer from the edge (registered, or refused or not
// reached: an edge that is down does not fail the start); STATUS= after each change, with
// how many are up and the last error; RELOADING=1 and READY=1 around a reload; STOPPING=1
// at the end. Without a service manager it sends nothing.
class ServiceStatus {
 public:
  explicit ServiceStatus(platform::ServiceNotifier notifier) : notifier_(std::move(notifier)) {}

  // A running tunnel's state changed (`name`: which one), or the set did.
  void changed(const observe::TunnelBoard& board, std::string_view name = {});
  void reloading();
  void reloaded(const observe::TunnelBoard& board);
  void stopping();
  // READY=1 has been sent.
  bool ready() const { return ready_; }

 private:
  void send(const std::string& state);

  platform::ServiceNotifier notifier_;
  bool ready_ = false;
  bool reloading_ = false;
  std::string lastError_;  // "name: why", of the last loss
};

// "2 of 3 tunnels up", then "; last error: <lastError>" when there is one. On one line.
std::string statusText(const observe::TunnelBoard& board, std::string_view lastError);

// Every running tunnel has had its first answer from the edge.
bool everyTunnelAnswered(const observe::TunnelBoard& board);

}  // namespace portwick::setup
