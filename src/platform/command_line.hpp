#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace portwick::platform {

// One argument as a Windows command line carries it, for programs that split their
// command line the usual way (the C runtime's rules): an empty argument becomes "", one
// with a space or a tab is enclosed in double quotes, a double quote is escaped with a
// backslash, and backslashes before a double quote (or before the closing quote) are
// doubled. Anything else stays as it is.
std::string windowsCommandLineArg(std::string_view arg);

// The arguments joined into one Windows command line, each as above, separated by spaces.
std::string windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace portwick::platform
