#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace portwick::platform {

// Opens `url` in the user's browser and returns as soon as the launcher has started; the
// launcher's own outcome is not observed. Fails only when it cannot be started.
// Windows: rundll32 url.dll,FileProtocolHandler <url>. Elsewhere: $BROWSER when set and not
// empty, else xdg-open, with the URL as its one argument.
Result<void> OpenBrowser(const std::string& url);

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The launcher and its arguments for `url` (`browserEnv` is $BROWSER, used off Windows).
std::vector<std::string> browserCommand(const std::string& url, const char* browserEnv,
                                        bool windows = kWindows);

}  // namespace portwick::platform
