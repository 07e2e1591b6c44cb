#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace portwick::platform {

// Starts `argv` (searched in PATH) without waiting for it and without leaving a zombie.
// Fails when the program cannot be started.
Result<void> startDetached(const std::vector<std::string>& argv);

// The full path of the running program's file. Found at the first call and remembered, so
// that later calls name the same path even after a new file has been put in its place.
Result<std::string> executablePath();

// Replaces the running program, in the same process, by the program file `path`, started
// with `args` (its own name first) and this process's environment with `envName` set to
// `envValue`. Returns only when that fails, with the error; the process then goes on
// unchanged.
Error execWithEnv(const std::string& path, const std::vector<std::string>& args,
                  std::string_view envName, std::string_view envValue);

// Every forwarded connection holds descriptors: raises the soft limit on open files to the
// hard limit where the system has such limits. Best effort.
void raiseOpenFileLimit();

// The most files and sockets this process may have open at once now (the soft limit);
// nothing where the system sets no such limit or does not say.
std::optional<std::size_t> openFileLimit();

// Forwarded bodies of a MiB or more come and go with every request: keeps such buffers in
// the heap for reuse instead of mapping (and faulting in) fresh pages for each one, and
// returning them to the system at once. Best effort; where the allocator has no such
// setting it does nothing.
void keepLargeBuffersInHeap();

// Gives the memory that the allocator holds free back to the system, after many objects
// have gone at once (the sessions of thousands of UDP peers): the allocator keeps freed
// memory for reuse, and a process that served a crowd once would hold it for good. Walks
// the heap, so it is for such moments, not for every free. Best effort; where the
// allocator has no such call it does nothing.
void returnFreeMemory();

}  // namespace portwick::platform
