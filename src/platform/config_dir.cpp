#include "platform/config_dir.hpp"

#include <cstdlib>

#ifdef _WIN32
#include "platform/windows_text.hpp"
#endif

namespace portwick::platform {

namespace {

#ifdef _WIN32
// The variable as the system holds it (UTF-16), so that a non-ASCII user name survives.
std::wstring wideEnv(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // unset or empty
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}
#else
const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}
#endif

}  // namespace

Result<std::string> userConfigDir() {
#ifdef _WIN32
  const std::wstring appData = wideEnv(L"AppData");
  if (!appData.empty()) return narrow(appData);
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
