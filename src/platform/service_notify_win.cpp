#include <cstdlib>

#include "platform/service_notify.hpp"

namespace portwick::platform {

// Windows services are told apart by the service control manager, not by a socket.
ServiceNotifier ServiceNotifier::fromEnvironment() { return ServiceNotifier(); }

Result<void> ServiceNotifier::notify(std::string_view) const { return {}; }

std::vector<int> stopSignals() { return {}; }

std::optional<int> reloadSignal() { return std::nullopt; }

void endBySignal(int signo) { std::_Exit(128 + signo); }

}  // namespace portwick::platform
