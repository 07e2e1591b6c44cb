#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// How the program meets a service manager: its notification socket (systemd's
// NOTIFY_SOCKET, for Type=notify units) and the signals that stop and reload it.
namespace portwick::platform {

// Says to the service manager that the service is ready, reloading or stopping, and how it
// is doing: lines of NAME=VALUE ("READY=1", "STATUS=2 of 3 tunnels up"), one datagram a
// message on the socket that NOTIFY_SOCKET names (a path, or "@name" in the abstract
// namespace). Without one (not started by such a manager, and always on Windows) nothing
// is sent.
class ServiceNotifier {
 public:
  // The socket that NOTIFY_SOCKET names; none when the variable is unset or empty.
  static ServiceNotifier fromEnvironment();
  explicit ServiceNotifier(std::string socketPath = {}) : path_(std::move(socketPath)) {}

  bool active() const { return !path_.empty(); }
  // Sends `state` as one datagram, without waiting for room on the socket; the failure, if
  // any, for the caller to ignore or show.
  Result<void> notify(std::string_view state) const;

 private:
  std::string path_;
};

// The signals that end the program as a service manager or a terminal stops it (SIGINT,
// SIGTERM); none on Windows, where the console ends the program itself.
std::vector<int> stopSignals();
// The signal that asks a running service to read its configuration again (SIGHUP); none
// on Windows.
std::optional<int> reloadSignal();
// Ends the process by `signo` as if it had not been caught, so that whoever waits for it
// sees the same end as before.
[[noreturn]] void endBySignal(int signo);

}  // namespace portwick::platform
