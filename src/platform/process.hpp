#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace portwick::platform {

// Starts `argv` (searched in PATH) without waiting for it and without leaving a zombie.
// Fails when the program cannot be started.
Result<void> startDetached(const std::vector<std::string>& argv);

// Every forwarded connection holds descriptors: raises the soft limit on open files to the
// hard limit where the system has such limits. Best effort.
void raiseOpenFileLimit();

}  // namespace portwick::platform
