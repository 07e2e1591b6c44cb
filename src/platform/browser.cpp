/*
 * Chooses the command that opens a URL and starts it detached. The value of BROWSER is taken whole
 * as the program, so arguments within it are not split off.
 */
#include "platform/browser.hpp"

#include <cstdlib>

#include "platform/process.hpp"

namespace portwick::platform {

std::vector<std::string> browserCommand(const std::string& url, const char* browserEnv,
                                        bool windows) {
  if (windows) return {"rundll32", "url.dll,FileProtocolHandler", url};
  if (browserEnv != nullptr && *browserEnv != '\0') return {browserEnv, url};
  return {"xdg-open", url};
}

Result<void> OpenBrowser(const std::string& url) {
  return startDetached(browserCommand(url, std::getenv("BROWSER")));
}

}  // namespace portwick::platform
