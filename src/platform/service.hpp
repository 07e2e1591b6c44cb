#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/command_control.hpp"

// The program as a service of the system's service manager (Windows' Service Control
// Manager). What the service is made of is worked out here, the same on every system
// (service.cpp); the calls to the service manager are in service_win.cpp, and elsewhere
// (service_posix.cpp) each of them fails with kNoServiceManager.
namespace portwick::platform {

inline constexpr std::string_view kDefaultServiceName = "portwick";
// The account a service runs as unless told otherwise: one without a password, with the
// rights of an ordinary user on this machine and none on the network's other machines.
inline constexpr std::string_view kDefaultServiceAccount = "NT AUTHORITY\\LocalService";
// How long a service has between the service manager's stop and its end.
inline constexpr std::chrono::milliseconds kServiceStopLimit{2000};

// What the service functions answer where there is no such service manager.
inline constexpr std::string_view kNoServiceManager =
    "portwick service is for Windows; here the package's systemd units run portwick "
    "(see \"RUNNING AS A SERVICE\" in man portwick)";

// Whether `name` can name a service: 1 to 64 ASCII letters, digits, '-', '_' and '.', not
// starting with '.'. It also names the service's log files and its event source.
bool isServiceName(std::string_view name);

// Where a service keeps its files, in the machine's program data folder (`programData`,
// %ProgramData%), the same for every service of the program except its logs.
struct ServiceFiles {
  std::string programData;
  std::string folder;    // <programData>\portwick: readable by the service's account alone
  std::string settings;  // folder\config.json, what `portwick login --service` stores
  std::string tunnels;   // folder\tunnels.toml, the default tunnels file
  std::string logs;      // folder\logs: writable by the service's account
  std::string eventLog;  // logs\<name>.jsonl, the JSON event log unless PORTWICK_LOG says
  std::string output;    // logs\<name>.log, what the command prints
};
ServiceFiles serviceFiles(std::string_view programData, std::string_view name);

// The command line that the service manager starts: the program (always quoted) and
// `service run --name <name>` before `command`, each argument as a Windows command line
// carries it.
std::string serviceCommandLine(std::string_view program, std::string_view name,
                               const std::vector<std::string>& command);

// What the service manager does when the service ends with a failure (or crashes).
struct RecoveryAction {
  enum class Kind { None, Restart };
  Kind kind;
  std::chrono::milliseconds delay;
  friend bool operator==(const RecoveryAction&, const RecoveryAction&) = default;
};
struct Recovery {
  // Failures counted within this period pick the action; the last action repeats.
  std::chrono::seconds resetPeriod;
  std::vector<RecoveryAction> actions;
  // A stop with a failure status counts as a failure, not only a crash.
  bool onNonCrashFailures;
};
// Restart 5 s after the first and the second failure; a third within a day leaves the
// service stopped (an error that two restarts did not mend is one to read in the logs).
Recovery serviceRecovery();

// The owner and access lists (SDDL) of the service's folders, given the service account's
// SID in SDDL form ("LS" for LocalService, else "S-1-5-..."): owned by Administrators; the
// system and Administrators have full control; the account may read the settings folder
// and write in the logs folder. Nothing is inherited from the folder above, and what is
// created inside inherits these.
std::string settingsFolderSDDL(std::string_view accountSid);
std::string logsFolderSDDL(std::string_view accountSid);

// The SID of a well-known service account by name ("NT AUTHORITY\LocalService",
// "LocalService", ...; case does not matter), in SDDL form; empty for any other account.
std::string wellKnownAccountSid(std::string_view account);

// --- The service manager (Windows) ---

// The machine's program data folder (%ProgramData%, C:\ProgramData).
Result<std::string> programDataFolder();

// The SID of `account` in SDDL form: a well-known one's, else as the system looks it up.
Result<std::string> accountSid(std::string_view account);

// Creates the service's folders (ServiceFiles::folder and logs) when missing and gives
// both the access lists above for `accountSid`. Fails with the system's reason.
Result<void> prepareServiceFolders(const ServiceFiles& files, std::string_view accountSid);

// Creates files.folder with the access list for the default account when it is missing,
// or gives it that list when someone other than Administrators or the system owns it; a
// folder of theirs keeps its list.
Result<void> ensureServiceFolder(const ServiceFiles& files);

// What `installService` registers.
struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  std::string commandLine;  // see serviceCommandLine
  std::string account;
  std::string password;  // for an account that has one; never shown
  std::string program;   // the program file, which also holds the event messages
};

// Registers the service: its own process, started automatically at boot, and the event
// source of the same name; on failure nothing is left registered. Then gives it the
// recovery actions of serviceRecovery: a service manager that refuses them leaves a
// service that works without them, and the reason is returned beside the success.
Result<std::optional<Error>> installService(const ServiceDefinition& service);
// Stops the service when it runs (within a bounded wait), removes it and its event source.
Result<void> uninstallService(std::string_view name);
// Starts the service and waits (bounded) until it runs or has stopped again.
struct ServiceState {
  std::string state;  // "stopped", "starting", "stopping", "running", ...
  std::uint32_t pid = 0;
  std::uint32_t exitCode = 0;  // the command's exit status once it has stopped
  std::string startType;       // "automatic", "manual", "disabled", ...
  std::string account;
};
Result<ServiceState> startService(std::string_view name);
// Asks the service to stop and waits (bounded) until it has.
Result<ServiceState> stopService(std::string_view name);
// Asks the running service to read its tunnels file again.
Result<void> reloadService(std::string_view name);
Result<ServiceState> queryService(std::string_view name);

// The kinds of entries in the system's event log.
enum class EventKind { Information, Warning, Error };
// Writes `text` to the system's event log under the event source `name`. Best effort.
void reportServiceEvent(std::string_view name, EventKind kind, std::string_view text);

// From now on standard output and error go to the end of `path` (binary, appended): a
// service has no console. Fails with the system's reason.
Result<void> sendOutputTo(const std::string& path);

// Sets an environment variable of this process (and of the programs it starts).
void setEnvironment(std::string_view name, std::string_view value);

// Runs `command` as the service `name` for the service manager, which has started this
// process: the service is starting until the command calls ready() on the control it is
// given, then running; a stop (or the system shutting down) is passed on with
// requestStop() and a change of parameters with requestReload(). Once the command has
// returned the service has stopped, with the command's status as its exit code; a command
// that has not returned kServiceStopLimit after a stop ends the process. Returns that
// status; fails when the process was not started by the service manager.
Result<int> runAsService(std::string_view name, const std::function<int(CommandControl&)>& command);

}  // namespace portwick::platform
