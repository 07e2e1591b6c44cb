#include "platform/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/command_line.hpp"

namespace portwick::platform {

namespace {

using namespace std::chrono_literals;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Owned by Administrators; inherited by files (OI) and folders (CI) created inside; P:
// nothing comes from above.
std::string folderSDDL(std::string_view accountSid, std::string_view accountRights) {
  return fmt::format("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;{};;;{})", accountRights,
                     accountSid);
}

}  // namespace

bool isServiceName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

ServiceFiles serviceFiles(std::string_view programData, std::string_view name) {
  std::string base(programData);
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  ServiceFiles f;
  f.programData = base;
  f.folder = base + "\\portwick";
  f.settings = f.folder + "\\config.json";
  f.tunnels = f.folder + "\\tunnels.toml";
  f.logs = f.folder + "\\logs";
  f.eventLog = fmt::format("{}\\{}.jsonl", f.logs, name);
  f.output = fmt::format("{}\\{}.log", f.logs, name);
  return f;
}

std::string serviceCommandLine(std::string_view program, std::string_view name,
                               const std::vector<std::string>& command) {
  // The program's path is quoted even without a space in it: the service manager would
  // otherwise try each part of a path with spaces as a program of its own.
  std::vector<std::string> args{"service", "run", "--name", std::string(name)};
  args.insert(args.end(), command.begin(), command.end());
  return fmt::format("\"{}\" {}", program, windowsCommandLine(args));
}

Recovery serviceRecovery() {
  return Recovery{
      .resetPeriod = 24h,
      .actions = {{RecoveryAction::Kind::Restart, 5s},
                  {RecoveryAction::Kind::Restart, 5s},
                  {RecoveryAction::Kind::None, 0ms}},
      .onNonCrashFailures = true,
  };
}

std::string settingsFolderSDDL(std::string_view accountSid) {
  return folderSDDL(accountSid, "FRFX");  // read and list, nothing else
}

std::string logsFolderSDDL(std::string_view accountSid) {
  return folderSDDL(accountSid, "FRFWFXSD");  // read, write and delete: modify
}

std::string wellKnownAccountSid(std::string_view account) {
  struct Known {
    std::string_view name;
    std::string_view sid;
  };
  static constexpr std::array<Known, 9> kKnown{{
      {"NT AUTHORITY\\LocalService", "LS"},
      {"NT AUTHORITY\\Local Service", "LS"},
      {"LocalService", "LS"},
      {"NT AUTHORITY\\NetworkService", "NS"},
      {"NT AUTHORITY\\Network Service", "NS"},
      {"NetworkService", "NS"},
      {"LocalSystem", "SY"},
      {"NT AUTHORITY\\SYSTEM", "SY"},
      {".\\LocalSystem", "SY"},
  }};
  for (const Known& k : kKnown) {
    if (equalsIgnoringCase(k.name, account)) return std::string(k.sid);
  }
  return {};
}

}  // namespace portwick::platform
