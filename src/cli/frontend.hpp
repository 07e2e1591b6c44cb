#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace portwick::cli {

// Exit statuses of the program.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;

// The ten lines of the usage text.
std::string usageText();
// Prints the usage text on standard error.
void usage();

// The version lines: version, default api/control/web, and the update manifest when the
// build has one.
std::string versionText();
// Prints the version lines on standard output.
void runVersion();

// Keeps a console window readable when the program was started without arguments (as
// from a double click). It checks only the build, not the system: every release build
// prints a short help on standard error and waits for a line on standard input (or its
// end); a development build returns at once.
void maybePauseWindows();

// Opens `url` (a page of the web app) in the browser and reports it on standard output.
// Returns kExitOK, or kExitFailure after printing the error and the URL for manual use
// when the browser cannot be started.
int openWebPage(const std::string& url);

// The whole program: defaults, update check, dispatch on the first argument (`args[0]`
// is the program's path). Returns the exit status.
int runMain(const std::vector<std::string>& args);

}  // namespace portwick::cli
