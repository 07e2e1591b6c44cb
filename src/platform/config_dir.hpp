#pragma once

#include <string>

#include "common/result.hpp"

namespace portwick::platform {

// The per-user configuration folder, UTF-8. Windows: %AppData% (read as UTF-16). Elsewhere:
// $XDG_CONFIG_HOME when set and not empty, else $HOME/.config. An error when it cannot be
// determined.
Result<std::string> userConfigDir();

}  // namespace portwick::platform
