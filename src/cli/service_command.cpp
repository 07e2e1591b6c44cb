// portwick service: the program as a service of Windows' Service Control Manager.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/frontend.hpp"
#include "common/build_info.hpp"
#include "common/text.hpp"
#include "observe/log_line.hpp"
#include "platform/command_control.hpp"
#include "platform/command_line.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/service.hpp"

namespace portwick::cli {

namespace {

using Args = std::vector<std::string>;
using platform::CommandControl;

// Status of `service status` for a service that is not running (as init scripts answer).
constexpr int kExitNotRunning = 3;
// The command's output file is started afresh beyond this size (the old one kept once).
constexpr std::uintmax_t kMaxOutputFile = 16u << 20;

// A command that a service runs: told by the service manager when to read its file again
// and when to stop, and telling it when it is ready.
struct ServiceCommand {
  std::string_view name;
  int (*run)(const Args& rest, CommandControl& control);
};

const ServiceCommand kServiceCommands[] = {
    {"http", [](const Args& rest,
                CommandControl& c) { return runTunnel(protocol::TunnelKind::HTTP, "", rest, &c); }},
    {"tcp", [](const Args& rest,
               CommandControl& c) { return runTunnel(protocol::TunnelKind::TCP, "", rest, &c); }},
    {"udp", [](const Args& rest,
               CommandControl& c) { return runTunnel(protocol::TunnelKind::UDP, "", rest, &c); }},
    {"minecraft",
     [](const Args& rest, CommandControl& c) {
       return runTunnel(protocol::TunnelKind::TCP, "minecraft", rest, &c);
     }},
    {"start", [](const Args& rest, CommandControl& c) { return runStart(rest, &c); }},
};

[[maybe_unused]] void printServiceUsage() {
  fmt::print(stderr,
             "Usage:\n"
             "  portwick service install [--name {0}] [--config FILE] [--account NAME] "
             "[-- COMMAND...]\n"
             "  portwick service uninstall [--name {0}]\n"
             "  portwick service start|stop|reload|status [--name {0}]\n",
             platform::kDefaultServiceName);
  std::fflush(stderr);
}

int failed(std::string_view what) {
  fmt::print(stderr, "portwick service: {}\n", what);
  std::fflush(stderr);
  return kExitFailure;
}

// The files of service `name`, or nothing after saying why.
std::optional<platform::ServiceFiles> filesOf(std::string_view name) {
  auto programData = platform::programDataFolder();
  if (!programData) {
    failed(programData.error().text());
    return std::nullopt;
  }
  return platform::serviceFiles(*programData, name);
}

bool fileExists(const std::string& path) {
  auto content = platform::readFileIfExists(path, 1 << 20);
  return content && content->has_value();
}

void printFiles(const platform::ServiceFiles& files) {
  fmt::print("  settings: {}{}\n", files.settings,
             fileExists(files.settings) ? "" : " (none yet: portwick login --service --token ...)");
  fmt::print("  tunnels:  {}{}\n", files.tunnels, fileExists(files.tunnels) ? "" : " (none yet)");
  fmt::print("  log:      {} (events), {} (output)\n", files.eventLog, files.output);
}

// The parsed `--name` of a service subcommand; nothing after the parser or the name check
// has said why not.
struct NameFlags {
  explicit NameFlags(std::string command) : flags(std::move(command)) {
    flags.bind(name, "name", "the service's name");
  }
  bool parse(const Args& args) {
    if (!flags.parse(args)) return false;
    if (!platform::isServiceName(name)) {
      failed(fmt::format("invalid service name {}: use letters, digits, '-', '_' and '.'",
                         quote(name)));
      return false;
    }
    return true;
  }
  std::string name{platform::kDefaultServiceName};
  FlagSet flags;
};

int install(const Args& args) {
  NameFlags opt("service install");
  std::string config, account{platform::kDefaultServiceAccount};
  opt.flags.bind(config, "config", "the tunnels file that the service runs");
  opt.flags.bind(account, "account", "the account that the service runs as");
  if (!opt.parse(args)) return kExitFailure;
  auto files = filesOf(opt.name);
  if (!files) return kExitFailure;
  const Args& given = opt.flags.rest();
  if (!given.empty() && !config.empty()) {
    return failed("--config and a command line both say what the service runs: give one");
  }
  const Args command = serviceRunCommand(config.empty() ? files->tunnels : config, given);
  auto program = platform::executablePath();
  if (!program) return failed(program.error().text());
  auto sid = platform::accountSid(account);
  if (!sid) return failed(sid.error().text());
  if (auto ok = platform::prepareServiceFolders(*files, *sid); !ok) {
    return failed(ok.error().text());
  }
  const char* password = std::getenv("PORTWICK_SERVICE_PASSWORD");
  platform::ServiceDefinition service{
      .name = opt.name,
      .displayName = opt.name == platform::kDefaultServiceName
                         ? std::string("portwick")
                         : fmt::format("portwick ({})", opt.name),
      .description = "Keeps portwick's tunnels open: local services reachable from the internet.",
      .commandLine = platform::serviceCommandLine(*program, opt.name, command),
      .account = account,
      .password = password != nullptr ? password : "",
      .program = *program,
  };
  auto installed = platform::installService(service);
  if (!installed) return failed(installed.error().text());
  fmt::print("Service {} installed: starts at boot, as {}.\n", opt.name, account);
  if (*installed) {
    fmt::print(stderr, "portwick service: no restart after a failure: {}\n", **installed);
  }
  if (const char* profile = std::getenv("USERPROFILE");
      profile != nullptr && isInFolder(*program, profile)) {
    fmt::print(stderr,
               "portwick service: {} is in a user's folder, which the service's account may "
               "not read: put it in a folder of its own (such as C:\\Program Files\\portwick) "
               "and install from there\n",
               *program);
  }
  std::fflush(stderr);
  fmt::print("  runs:     portwick {}\n", shownCommandLine(command));
  printFiles(*files);
  fmt::print("Start it with: portwick service start{}\n",
             opt.name == platform::kDefaultServiceName ? "" : " --name " + opt.name);
  return kExitOK;
}

int uninstall(const Args& args) {
  NameFlags opt("service uninstall");
  if (!opt.parse(args)) return kExitFailure;
  auto files = filesOf(opt.name);
  if (!files) return kExitFailure;
  if (auto ok = platform::uninstallService(opt.name); !ok) return failed(ok.error().text());
  fmt::print("Service {} removed; its settings and logs stay in {}.\n", opt.name, files->folder);
  return kExitOK;
}

std::string describe(const platform::ServiceState& s) {
  std::string out = s.state;
  if (s.state == "running" && s.pid != 0) out += fmt::format(" (pid {})", s.pid);
  if (s.state == "stopped" && s.exitCode != 0) out += fmt::format(" (exit status {})", s.exitCode);
  return out;
}

int start(const Args& args) {
  NameFlags opt("service start");
  if (!opt.parse(args)) return kExitFailure;
  auto files = filesOf(opt.name);
  if (!files) return kExitFailure;
  auto state = platform::startService(opt.name);
  if (!state) return failed(state.error().text());
  if (state->state == "stopped") {
    return failed(fmt::format("service {} stopped again: {}; see {} and the event log", opt.name,
                              describe(*state), files->output));
  }
  fmt::print("Service {} is {}.\n", opt.name, describe(*state));
  return kExitOK;
}

int stop(const Args& args) {
  NameFlags opt("service stop");
  if (!opt.parse(args)) return kExitFailure;
  auto state = platform::stopService(opt.name);
  if (!state) return failed(state.error().text());
  fmt::print("Service {} is {}.\n", opt.name, describe(*state));
  return state->state == "stopped" ? kExitOK : kExitFailure;
}

int reload(const Args& args) {
  NameFlags opt("service reload");
  if (!opt.parse(args)) return kExitFailure;
  if (auto ok = platform::reloadService(opt.name); !ok) return failed(ok.error().text());
  fmt::print("Service {} was asked to read its tunnels file again.\n", opt.name);
  return kExitOK;
}

int status(const Args& args) {
  NameFlags opt("service status");
  if (!opt.parse(args)) return kExitFailure;
  auto files = filesOf(opt.name);
  if (!files) return kExitFailure;
  auto state = platform::queryService(opt.name);
  if (!state) return failed(state.error().text());
  fmt::print("Service {}: {}\n", opt.name, describe(*state));
  fmt::print("  start:    {}, as {}\n", state->startType, state->account);
  printFiles(*files);
  return state->state == "running" ? kExitOK : kExitNotRunning;
}

// Appends a line to the JSON event log: what the service itself says there.
void logServiceLine(const std::string& eventLog, const std::string& line) {
  auto file = platform::openForAppending(eventLog);
  if (!file) return;
  std::fwrite(line.data(), 1, line.size(), *file);
  std::fclose(*file);
}

// The last lines of the command's output since `from` (a byte offset), for the event log.
std::string outputTail(const std::string& path, std::uintmax_t from) {
  auto content = platform::readFileIfExists(path, kMaxOutputFile * 2);
  if (!content || !content->has_value()) return {};
  std::string_view text = **content;
  text.remove_prefix(std::min<std::size_t>(from, text.size()));
  constexpr std::size_t kShown = 2048;
  if (text.size() > kShown) text.remove_prefix(text.size() - kShown);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// The size of `path` now (0 when it is missing), and a fresh file when it has grown too large.
std::uintmax_t prepareOutputFile(const std::string& path) {
  std::error_code ec;
  const auto p = platform::pathFromUtf8(path);
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return 0;
  if (size > kMaxOutputFile) {
    std::filesystem::rename(p, platform::pathFromUtf8(path + ".old"), ec);
    return 0;
  }
  return size;
}

// What the service manager starts: the command line after the flags, run as the service.
int run(const Args& args) {
  NameFlags opt("service run");
  if (!opt.parse(args)) return kExitFailure;
  const Args command = opt.flags.rest();
  const std::string name = opt.name;
  auto served = platform::runAsService(name, [&](CommandControl& control) {
    auto files = filesOf(name);
    if (!files) return kExitFailure;
    const std::uintmax_t outputFrom = prepareOutputFile(files->output);
    if (auto ok = platform::sendOutputTo(files->output); !ok) {
      platform::reportServiceEvent(name, platform::EventKind::Error,
                                   fmt::format("portwick service {}: {}", name, ok.error()));
      return kExitFailure;
    }
    // The services' settings and tunnels file, not those of whichever account runs it.
    platform::setEnvironment("AppData", files->programData);
    const char* log = std::getenv("PORTWICK_LOG");
    if (log == nullptr || *log == '\0')
      platform::setEnvironment("PORTWICK_LOG", "json:" + files->eventLog);
    const std::string version(build::version());
    fmt::print(stderr,
               "portwick service {}: starting (portwick {}); a copy run as a service never "
               "updates itself\n",
               name, version);
    std::fflush(stderr);
    logServiceLine(files->eventLog, observe::LogLine(std::chrono::system_clock::now(), "service")
                                        .text("service", name)
                                        .text("state", "start")
                                        .text("version", version)
                                        .flag("self_update", false)
                                        .finish());
    platform::reportServiceEvent(
        name, platform::EventKind::Information,
        fmt::format("portwick service {} started (portwick {}). A copy run as a service never "
                    "updates itself: stop it, replace the program file, start it.",
                    name, version));

    int status = kExitFailure;
    const auto found = std::find_if(
        std::begin(kServiceCommands), std::end(kServiceCommands),
        [&](const ServiceCommand& c) { return !command.empty() && c.name == command[0]; });
    if (found == std::end(kServiceCommands)) {
      fmt::print(stderr, "portwick service {}: {} cannot run as a service\n", name,
                 command.empty() ? std::string("(no command)") : quote(command[0]));
    } else {
      status = found->run(Args(command.begin() + 1, command.end()), control);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const bool stopped = control.stopRequested() && status == kExitOK;
    logServiceLine(files->eventLog, observe::LogLine(std::chrono::system_clock::now(), "service")
                                        .text("service", name)
                                        .text("state", stopped ? "stop" : "failed")
                                        .number("status", static_cast<std::uint64_t>(status))
                                        .finish());
    if (stopped) {
      platform::reportServiceEvent(name, platform::EventKind::Information,
                                   fmt::format("portwick service {} stopped.", name));
    } else {
      platform::reportServiceEvent(
          name, platform::EventKind::Error,
          fmt::format("portwick service {} ended with exit status {}. Its output ({}):\n{}", name,
                      status, files->output, outputTail(files->output, outputFrom)));
    }
    return status;
  });
  if (!served) return failed(served.error().text());
  return *served;
}

struct Subcommand {
  std::string_view name;
  int (*run)(const Args& rest);
};

const Subcommand kSubcommands[] = {
    {"install", install}, {"uninstall", uninstall}, {"start", start}, {"stop", stop},
    {"reload", reload},   {"status", status},       {"run", run},
};

}  // namespace

Args serviceRunCommand(const std::string& tunnelsFile, const Args& given) {
  if (!given.empty()) return given;
  return {"start", "--config", tunnelsFile};
}

std::string shownCommandLine(const Args& command) {
  std::string out;
  bool hideNext = false;
  for (const std::string& arg : command) {
    std::string shown = arg;
    if (hideNext) {
      shown = "<hidden>";
      hideNext = false;
    } else if (arg == "-token" || arg == "--token") {
      hideNext = true;
    } else if (arg.starts_with("-token=") || arg.starts_with("--token=")) {
      shown = arg.substr(0, arg.find('=') + 1) + "<hidden>";
    }
    if (!out.empty()) out += ' ';
    out += platform::windowsCommandLineArg(shown);
  }
  return out;
}

bool isInFolder(std::string_view path, std::string_view folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
    folder.remove_suffix(1);
  if (folder.empty() || path.size() <= folder.size()) return false;
  const char next = path[folder.size()];
  if (next != '\\' && next != '/') return false;
  return std::equal(folder.begin(), folder.end(), path.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

bool isServiceRun(const std::vector<std::string>& args) {
  return args.size() >= 3 && args[1] == "service" && args[2] == "run";
}

int runService(const Args& args) {
#ifndef _WIN32
  (void)args;
  (void)kSubcommands;  // the same commands, which the service manager of Windows runs
  return failed(platform::kNoServiceManager);
#else
  if (args.empty()) {
    printServiceUsage();
    return kExitFailure;
  }
  const auto found = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                  [&](const Subcommand& s) { return s.name == args[0]; });
  if (found == std::end(kSubcommands)) {
    printServiceUsage();
    return kExitFailure;
  }
  return found->run(Args(args.begin() + 1, args.end()));
#endif
}

bool useServiceSettings() {
  auto programData = platform::programDataFolder();
  if (!programData) {
    fmt::print(stderr, "portwick login: {}\n", programData.error());
    return false;
  }
  const platform::ServiceFiles files =
      platform::serviceFiles(*programData, platform::kDefaultServiceName);
  if (auto ok = platform::ensureServiceFolder(files); !ok) {
    fmt::print(stderr, "portwick login: {}\n", ok.error());
    return false;
  }
  platform::setEnvironment("AppData", files.programData);
  return true;
}

}  // namespace portwick::cli
