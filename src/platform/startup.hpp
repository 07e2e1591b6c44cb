#pragma once

#include <string>
#include <vector>

namespace portwick::platform {

// The process's arguments, the program's own path first, as UTF-8. Windows: taken from
// the UTF-16 command line, so that arguments outside the ANSI code page survive.
std::vector<std::string> programArguments(int argc, char** argv);

// Standard input, output and error carry bytes unchanged: a line feed is written as a
// line feed, not CR LF, as the program's texts are written. On POSIX, any of them that is
// closed at start is opened on /dev/null, so that no file or socket takes its number.
void prepareStandardStreams();

}  // namespace portwick::platform
