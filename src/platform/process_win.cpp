#include <fmt/format.h>
#include <malloc.h>

#include <cwctype>
#include <optional>

#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "platform/windows_text.hpp"

namespace portwick::platform {

namespace {

// On success the call returns the length without the terminator; when the buffer is too small it
// returns the size needed, terminator included. A value of 600 characters gives 601 at first, so
// the buffer grows to 601 and the next call returns 600. An unset variable gives an empty string.
std::wstring environmentValue(const wchar_t* name) {
  std::wstring value(512, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

// Empty parts are dropped and one pair of enclosing quotes is removed: C:\a;;"C:\b c" gives C:\a
// and C:\b c.
std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring part = list.substr(start, end - start);
    if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') {
      part = part.substr(1, part.size() - 2);
    }
    if (!part.empty()) parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extensions must already be in lower case, since only the name is folded here. A name that is
// nothing but an extension does not count.
bool hasExtension(std::wstring name, const std::vector<std::wstring>& exts) {
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  for (const auto& ext : exts) {
    if (name.size() > ext.size() && name.ends_with(ext)) return true;
  }
  return false;
}

// A program named without a folder is looked for in the folders of PATH, with the
// extensions of PATHEXT, as the command interpreter would find it.
std::optional<std::wstring> lookPath(const std::wstring& name) {
  std::vector<std::wstring> exts = splitList(environmentValue(L"PATHEXT"));
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  for (auto& e : exts) {
    for (auto& c : e) c = static_cast<wchar_t>(std::towlower(c));
  }
  const bool named = hasExtension(name, exts);
  for (const auto& dir : splitList(environmentValue(L"PATH"))) {
    std::wstring base = dir;
    // splitList leaves out empty parts, so back() has a character to read.
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    base += name;
    // A name without a listed extension is not tried as it stands: "tool" can match tool.exe but
    // not a plain file called tool.
    if (named && isFile(base)) return base;
    for (const auto& ext : exts) {
      if (isFile(base + ext)) return base + ext;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void> startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("exec: no command");
  const std::wstring name = widen(argv[0]);
  std::wstring program = name;
  if (name.find_first_of(L"\\/:") == std::wstring::npos) {
    auto found = lookPath(name);
    if (!found) {
      return fail(fmt::format("exec: \"{}\": executable file not found in %PATH%", argv[0]));
    }
    program = *found;
  }
  // CreateProcessW may write into its command line, so it must get a modifiable buffer.
  std::wstring commandLine = widen(windowsCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Not waited for, no handles inherited, and away from our console: the launcher lives
  // on after this process and never sees its Ctrl+C.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    return fail(fmt::format("fork/exec {}: {}", narrow(program), systemErrorText(GetLastError())));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// Windows has no per-process limit on sockets to raise.
void raiseOpenFileLimit() {}

void keepLargeBuffersInHeap() {}

void returnFreeMemory() { _heapmin(); }

// Sockets are not counted against a per-process limit here.
std::optional<std::size_t> openFileLimit() { return std::nullopt; }

namespace {

Result<std::string> findExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(fmt::format("executable path: {}", systemErrorText(GetLastError())));
    // A result equal to the buffer size means the path was cut. The size doubles from 260 up to
    // 33280, the first that passes the limit below.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    // Cut short: try again with room for a long path.
    if (buf.size() >= 32768) return fail("executable path: longer than the system allows");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::string> executablePath() {
  // Looked up on the first call only; a failure is kept too.
  static const Result<std::string> path = findExecutablePath();
  return path;
}

// Windows cannot replace a process's program: the new program runs as a child that shares
// this console and these standard handles, and this process ends with its exit status.
Error execWithEnv(const std::string& path, const std::vector<std::string>& args,
                  std::string_view envName, std::string_view envValue) {
  const std::wstring name = widen(envName);
  // Without a buffer the call returns the size including the terminator, so an empty variable
  // gives 1 and a missing one 0. The restore after a failed start needs the difference: a null
  // value deletes the variable.
  const bool hadValue = GetEnvironmentVariableW(name.c_str(), nullptr, 0) != 0;
  const std::wstring before = environmentValue(name.c_str());
  SetEnvironmentVariableW(name.c_str(), widen(envValue).c_str());
  std::wstring commandLine =
      widen(windowsCommandLine(args.empty() ? std::vector<std::string>{path} : args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::fflush(stdout);
  std::fflush(stderr);
  const bool started = CreateProcessW(widen(path).c_str(), commandLine.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &si, &pi) != 0;
  // Read before the restore below, whose own system call could overwrite it.
  const DWORD err = GetLastError();
  if (!started) {
    SetEnvironmentVariableW(name.c_str(), hadValue ? before.c_str() : nullptr);
    return Error(fmt::format("exec {}: {}", path, systemErrorText(err)));
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  // Remains 1 if the exit code cannot be read.
  DWORD status = 1;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hProcess);
  ExitProcess(status);
}

}  // namespace portwick::platform
