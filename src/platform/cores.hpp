#pragma once

#include <cstddef>

namespace portwick::platform {

// The processor cores this process may run on: on Linux those of its affinity mask (what
// taskset or a unit's CPUAffinity= leave it), elsewhere the machine's. At least 1.
std::size_t usableCores();

}  // namespace portwick::platform
