/*
 * Turns an argument vector into one command line, quoting each argument by itself and joining the
 * results with spaces. A first scan passes plain text through; a second one escapes.
 */
#include "platform/command_line.hpp"

namespace portwick::platform {

std::string windowsCommandLineArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needsBackslash = false;
  bool hasSpace = false;
  for (const char c : arg) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(arg);
  std::string out;
  if (hasSpace) out += '"';
  if (!needsBackslash) {
    out += arg;
    out += '"';
    return out;
  }
  // Length of the backslash run just before c. For a\"b it is 1 at the quote, so two more are
  // added: a\\\"b.
  std::size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes count only before a double quote: there they are doubled.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += windowsCommandLineArg(a);
  }
  return line;
}

}  // namespace portwick::platform
