// Services are the business of systemd here: the package's units run the program.
#include <cstdlib>

#include "platform/service.hpp"

namespace portwick::platform {

namespace {

Failure noServiceManager() { return fail(std::string(kNoServiceManager)); }

}  // namespace

Result<std::string> programDataFolder() { return noServiceManager(); }
Result<std::string> accountSid(std::string_view) { return noServiceManager(); }
Result<void> prepareServiceFolders(const ServiceFiles&, std::string_view) {
  return noServiceManager();
}
Result<void> ensureServiceFolder(const ServiceFiles&) { return noServiceManager(); }
Result<std::optional<Error>> installService(const ServiceDefinition&) { return noServiceManager(); }
Result<void> uninstallService(std::string_view) { return noServiceManager(); }
Result<ServiceState> startService(std::string_view) { return noServiceManager(); }
Result<ServiceState> stopService(std::string_view) { return noServiceManager(); }
Result<void> reloadService(std::string_view) { return noServiceManager(); }
Result<ServiceState> queryService(std::string_view) { return noServiceManager(); }
void reportServiceEvent(std::string_view, EventKind, std::string_view) {}
Result<void> sendOutputTo(const std::string&) { return noServiceManager(); }
void setEnvironment(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}
Result<int> runAsService(std::string_view, const std::function<int(CommandControl&)>&) {
  return noServiceManager();
}

}  // namespace portwick::platform
