#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// Self-replacement on Windows, where a running program's file cannot be replaced: a small
// command script, started detached, waits for this process to end, moves the new file over
// the old one and starts it with the same arguments. The texts are built on every system.
namespace portwick::update {

// `s` in double quotes, with every backslash doubled and every double quote escaped with a
// backslash; the empty string becomes "".
std::string quoteWindowsArg(std::string_view s);

// Empty for no arguments, else a space before each quoted argument.
std::string quoteWindowsArgs(const std::vector<std::string>& args);

// The script's five lines joined by CR LF, without a line break after the last one.
// `args` starts with the program's own name, which the restart does not repeat.
std::string windowsSwapScript(const std::string& executable, const std::string& replacement,
                              const std::vector<std::string>& args);

// How the script is started: cmd runs its start command, which opens the script in a
// window of its own with an empty title, and ends at once.
std::vector<std::string> windowsSwapCommand(const std::string& scriptPath);

// Writes the script to a new file "portwick-update-<n>.cmd" beside `executable` (in one
// write) and starts it without waiting. Fails with the file system's error or the
// process-start error; whatever was created by then stays. Off Windows the script is
// written but cannot be started, which is an error.
Result<void> scheduleWindowsSwap(const std::string& executable, const std::string& replacement,
                                 const std::vector<std::string>& args);

}  // namespace portwick::update
