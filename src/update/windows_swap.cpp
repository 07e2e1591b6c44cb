/*
 * Replaces the program by way of a command script that goes on after this process has ended.
 * scheduleWindowsSwap writes the text from windowsSwapScript to a new file, closes it and starts
 * it with the command from windowsSwapCommand. An error in one step stops the later ones, so a
 * script that was not fully written is not started.
 */
#include "update/windows_swap.hpp"

#include <filesystem>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace portwick::update {

std::string quoteWindowsArg(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string quoteWindowsArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += ' ';
    out += quoteWindowsArg(a);
  }
  return out;
}

std::string windowsSwapScript(const std::string& executable, const std::string& replacement,
                              const std::vector<std::string>& args) {
  // With no arguments at all, begin() + 1 would point past the end, so that case gets an empty
  // range.
  const std::vector<std::string> tail(args.empty() ? args.end() : args.begin() + 1, args.end());
  const std::string exe = quoteWindowsArg(executable);
  // Three pings go out about a second apart, which delays the move by roughly two seconds. start
  // takes a first quoted argument as the window title, so the empty pair keeps it from taking the
  // program path as one. In the last line %~f0 is the script's own full path: it deletes itself.
  return "@echo off\r\n"
         "ping 127.0.0.1 -n 3 > nul\r\n"
         "move /Y " +
         quoteWindowsArg(replacement) + " " + exe +
         "\r\n"
         "start \"\" " +
         exe + quoteWindowsArgs(tail) +
         "\r\n"
         "del /f /q %~f0";
}

std::vector<std::string> windowsSwapCommand(const std::string& scriptPath) {
  return {"cmd", "/C", "start", "", scriptPath};
}

Result<void> scheduleWindowsSwap(const std::string& executable, const std::string& replacement,
                                 const std::vector<std::string>& args) {
  const std::string folder =
      platform::utf8FromPath(platform::pathFromUtf8(executable).parent_path());
  auto script = platform::NewFile::createUnique(folder, "portwick-update-", ".cmd");
  if (!script) return fail(std::move(script).error());
  if (auto ok = script->write(windowsSwapScript(executable, replacement, args)); !ok) return ok;
  // The text is complete on disk before anything can run it.
  if (auto ok = script->close(); !ok) return ok;
#ifdef _WIN32
  return platform::startDetached(windowsSwapCommand(script->path()));
#else
  return fail("the swap script needs cmd, which only Windows has");
#endif
}

}  // namespace portwick::update
