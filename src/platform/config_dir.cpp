#include "platform/config_dir.hpp"

#include <cstdlib>

namespace portwick::platform {

namespace {

const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

Result<std::string> userConfigDir() {
#ifdef _WIN32
  if (const char* appData = nonEmptyEnv("AppData")) return std::string(appData);
  return fail("%AppData% is not defined");
#else
  if (const char* xdg = nonEmptyEnv("XDG_CONFIG_HOME")) {
    if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  if (const char* home = nonEmptyEnv("HOME")) return std::string(home) + "/.config";
  return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
#endif
}

}  // namespace portwick::platform
