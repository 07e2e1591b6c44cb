// clang-format off
#include <windows.h>  // before the headers below, which need it
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
// clang-format on
#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/service.hpp"
#include "platform/windows_text.hpp"

namespace portwick::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The event message whose text is its one insertion string (event_messages.mc, built into
// the program as its message table).
constexpr DWORD kEventText = 1;

// How long the commands that start or stop a service wait for it to get there.
constexpr auto kStartWait = 30s;
constexpr auto kStopWait = 10s;

std::string eventSourceKey(std::string_view name) {
  return fmt::format("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\{}", name);
}

// Closes a service manager handle on every way out.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(ScHandle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

Failure systemFailure(std::string_view what, DWORD err) {
  if (err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_OWNER) {
    return fail(fmt::format("{}: {} (run it as Administrator)", what, systemErrorText(err)));
  }
  return fail(fmt::format("{}: {}", what, systemErrorText(err)));
}

Result<ScHandle> openManager(DWORD access) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return systemFailure("open the service manager", GetLastError());
  return scm;
}

Result<ScHandle> openService(const ScHandle& scm, std::string_view name, DWORD access) {
  ScHandle svc(OpenServiceW(scm.h, widen(name).c_str(), access));
  if (!svc) {
    const DWORD err = GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      return fail(fmt::format("there is no service named {}", name));
    }
    return systemFailure(fmt::format("open service {}", name), err);
  }
  return svc;
}

std::string stateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
      return "stopping";
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_CONTINUE_PENDING:
      return "continuing";
    case SERVICE_PAUSE_PENDING:
      return "pausing";
    case SERVICE_PAUSED:
      return "paused";
    default:
      return fmt::format("state {}", state);
  }
}

std::string startTypeName(DWORD type) {
  switch (type) {
    case SERVICE_AUTO_START:
      return "automatic";
    case SERVICE_DEMAND_START:
      return "manual";
    case SERVICE_DISABLED:
      return "disabled";
    case SERVICE_BOOT_START:
      return "boot";
    case SERVICE_SYSTEM_START:
      return "system";
    default:
      return fmt::format("start type {}", type);
  }
}

Result<SERVICE_STATUS_PROCESS> queryStatus(const ScHandle& svc, std::string_view name) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s,
                            &needed)) {
    return systemFailure(fmt::format("query service {}", name), GetLastError());
  }
  return s;
}

ServiceState stateOf(const SERVICE_STATUS_PROCESS& s) {
  ServiceState out;
  out.state = stateName(s.dwCurrentState);
  out.pid = s.dwProcessId;
  // The command's own status; a service that never ran has none.
  if (s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    out.exitCode = s.dwServiceSpecificExitCode;
  } else if (s.dwWin32ExitCode != ERROR_SERVICE_NEVER_STARTED) {
    out.exitCode = s.dwWin32ExitCode;
  }
  return out;
}

// The start type and account, read from the service's configuration.
void addConfig(const ScHandle& svc, ServiceState& state) {
  DWORD needed = 0;
  QueryServiceConfigW(svc.h, nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return;
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(svc.h, config, needed, &needed)) return;
  state.startType = startTypeName(config->dwStartType);
  if (config->lpServiceStartName != nullptr) state.account = narrow(config->lpServiceStartName);
}

// Waits while the service is in `pending`, as long as `limit` at most; the state it ends in.
Result<SERVICE_STATUS_PROCESS> waitWhile(const ScHandle& svc, std::string_view name, DWORD pending,
                                         Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    auto s = queryStatus(svc, name);
    if (!s || s->dwCurrentState != pending || Clock::now() >= until) return s;
    // The service's own estimate, within reason: a tenth of its wait hint.
    const DWORD step = std::clamp<DWORD>(s->dwWaitHint / 10, 20, 250);
    Sleep(step);
  }
}

// A security descriptor made from SDDL text, freed on every way out.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Descriptor() {
    if (sd != nullptr) LocalFree(sd);
  }
};

// `path` as a folder with the owner and access list of `sddl`: created with them, or given
// them when it exists already (what it holds is given the inherited entries too). The
// owner counts as much as the list: whoever made the folder first (any user may make one
// in %ProgramData%) could otherwise change its list again.
Result<void> folderWithAccessList(const std::string& path, const std::string& sddl) {
  Descriptor d;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1,
                                                            &d.sd, nullptr)) {
    return systemFailure(fmt::format("access list {}", sddl), GetLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
  const std::wstring wide = widen(path);
  if (CreateDirectoryW(wide.c_str(), &sa)) return {};
  const DWORD err = GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return systemFailure(fmt::format("mkdir {}", path), err);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (!GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorOwner(d.sd, &owner, &defaulted)) {
    return systemFailure(fmt::format("access list {}", sddl), GetLastError());
  }
  const DWORD set = SetNamedSecurityInfoW(
      const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, dacl, nullptr);
  if (set != ERROR_SUCCESS)
    return systemFailure(fmt::format("set the access list of {}", path), set);
  return {};
}

Result<void> registerEventSource(std::string_view name, const std::string& program) {
  HKEY key = nullptr;
  const LSTATUS made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(eventSourceKey(name)).c_str(), 0,
                                       nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (made != ERROR_SUCCESS) return systemFailure("register the event source", made);
  const std::wstring file = widen(program);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  LSTATUS set = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                               reinterpret_cast<const BYTE*>(file.c_str()),
                               static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (set == ERROR_SUCCESS) {
    set = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  if (set != ERROR_SUCCESS) return systemFailure("register the event source", set);
  return {};
}

void unregisterEventSource(std::string_view name) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, widen(eventSourceKey(name)).c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, widen(eventSourceKey(name)).c_str());
}

Result<void> describe(const ScHandle& svc, const ServiceDefinition& service) {
  std::wstring description = widen(service.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return systemFailure("set the service's description", GetLastError());
  }
  return {};
}

// The recovery actions and their rule for failures that are not crashes.
Result<void> setRecovery(const ScHandle& svc) {
  const Recovery recovery = serviceRecovery();
  std::vector<SC_ACTION> actions;
  for (const RecoveryAction& a : recovery.actions) {
    actions.push_back({a.kind == RecoveryAction::Kind::Restart ? SC_ACTION_RESTART : SC_ACTION_NONE,
                       static_cast<DWORD>(a.delay.count())});
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(recovery.resetPeriod.count());
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return systemFailure("set the service's recovery actions", GetLastError());
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{recovery.onNonCrashFailures ? TRUE : FALSE};
  if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    return systemFailure("set the service's recovery actions", GetLastError());
  }
  return {};
}

}  // namespace

Result<std::string> programDataFolder() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path != nullptr ? narrow(path) : std::string();
  CoTaskMemFree(path);
  if (out.empty()) return fail("the program data folder (%ProgramData%) is not known");
  return out;
}

Result<std::string> accountSid(std::string_view account) {
  if (std::string known = wellKnownAccountSid(account); !known.empty()) return known;
  const std::wstring name = widen(account);
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use{};
  LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  std::vector<BYTE> sid(sidSize > 0 ? sidSize : 1);
  std::wstring domain(domainSize > 0 ? domainSize : 1, L'\0');
  if (sidSize == 0 || !LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize,
                                          domain.data(), &domainSize, &use)) {
    return systemFailure(fmt::format("account {}", account), GetLastError());
  }
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid.data(), &text)) {
    return systemFailure(fmt::format("account {}", account), GetLastError());
  }
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

Result<void> prepareServiceFolders(const ServiceFiles& files, std::string_view sid) {
  if (auto ok = folderWithAccessList(files.folder, settingsFolderSDDL(sid)); !ok) return ok;
  return folderWithAccessList(files.logs, logsFolderSDDL(sid));
}

Result<void> ensureServiceFolder(const ServiceFiles& files) {
  // A folder that Administrators or the system own was made by an install (or another
  // login) and keeps the list it was given; one that anyone else owns is taken over.
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  std::wstring folder = widen(files.folder);
  const DWORD got = GetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                          &owner, nullptr, nullptr, nullptr, &sd);
  const bool ours = got == ERROR_SUCCESS && owner != nullptr &&
                    (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                     IsWellKnownSid(owner, WinLocalSystemSid));
  if (sd != nullptr) LocalFree(sd);
  if (ours) return {};
  return prepareServiceFolders(files, wellKnownAccountSid(kDefaultServiceAccount));
}

Result<std::optional<Error>> installService(const ServiceDefinition& service) {
  auto scm = openManager(SC_MANAGER_CREATE_SERVICE);
  if (!scm) return fail(std::move(scm).error());
  const std::wstring name = widen(service.name), display = widen(service.displayName),
                     command = widen(service.commandLine), account = widen(service.account),
                     password = widen(service.password);
  ScHandle svc(CreateServiceW(scm->h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, account.c_str(),
                              service.password.empty() ? nullptr : password.c_str()));
  if (!svc) {
    const DWORD err = GetLastError();
    if (err == ERROR_SERVICE_EXISTS || err == ERROR_DUPLICATE_SERVICE_NAME) {
      return fail(fmt::format("a service named {} exists already", service.name));
    }
    return systemFailure(fmt::format("create service {}", service.name), err);
  }
  auto done = describe(svc, service);
  if (done) done = registerEventSource(service.name, service.program);
  if (!done) {
    DeleteService(svc.h);
    unregisterEventSource(service.name);
    return fail(std::move(done).error());
  }
  if (auto recovered = setRecovery(svc); !recovered) return std::move(recovered).error();
  return std::optional<Error>();
}

Result<void> uninstallService(std::string_view name) {
  auto scm = openManager(SC_MANAGER_CONNECT);
  if (!scm) return fail(std::move(scm).error());
  auto svc = openService(*scm, name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!svc) return fail(std::move(svc).error());
  SERVICE_STATUS status{};
  if (ControlService(svc->h, SERVICE_CONTROL_STOP, &status)) {
    (void)waitWhile(*svc, name, SERVICE_STOP_PENDING, kStopWait);
  }
  if (!DeleteService(svc->h)) {
    const DWORD err = GetLastError();
    if (err != ERROR_SERVICE_MARKED_FOR_DELETE) {
      return systemFailure(fmt::format("remove service {}", name), err);
    }
  }
  unregisterEventSource(name);
  return {};
}

Result<ServiceState> startService(std::string_view name) {
  auto scm = openManager(SC_MANAGER_CONNECT);
  if (!scm) return fail(std::move(scm).error());
  auto svc = openService(*scm, name, SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (!svc) return fail(std::move(svc).error());
  if (!StartServiceW(svc->h, 0, nullptr)) {
    const DWORD err = GetLastError();
    if (err != ERROR_SERVICE_ALREADY_RUNNING) {
      return systemFailure(fmt::format("start service {}", name), err);
    }
  }
  auto s = waitWhile(*svc, name, SERVICE_START_PENDING, kStartWait);
  if (!s) return fail(std::move(s).error());
  ServiceState state = stateOf(*s);
  addConfig(*svc, state);
  return state;
}

Result<ServiceState> stopService(std::string_view name) {
  auto scm = openManager(SC_MANAGER_CONNECT);
  if (!scm) return fail(std::move(scm).error());
  auto svc = openService(*scm, name, SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (!svc) return fail(std::move(svc).error());
  SERVICE_STATUS status{};
  if (!ControlService(svc->h, SERVICE_CONTROL_STOP, &status)) {
    const DWORD err = GetLastError();
    if (err != ERROR_SERVICE_NOT_ACTIVE) {
      return systemFailure(fmt::format("stop service {}", name), err);
    }
  }
  auto s = waitWhile(*svc, name, SERVICE_STOP_PENDING, kStopWait);
  if (!s) return fail(std::move(s).error());
  ServiceState state = stateOf(*s);
  addConfig(*svc, state);
  return state;
}

Result<void> reloadService(std::string_view name) {
  auto scm = openManager(SC_MANAGER_CONNECT);
  if (!scm) return fail(std::move(scm).error());
  auto svc = openService(*scm, name, SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
  if (!svc) return fail(std::move(svc).error());
  SERVICE_STATUS status{};
  if (!ControlService(svc->h, SERVICE_CONTROL_PARAMCHANGE, &status)) {
    const DWORD err = GetLastError();
    if (err == ERROR_SERVICE_NOT_ACTIVE)
      return fail(fmt::format("service {} is not running", name));
    return systemFailure(fmt::format("reload service {}", name), err);
  }
  return {};
}

Result<ServiceState> queryService(std::string_view name) {
  auto scm = openManager(SC_MANAGER_CONNECT);
  if (!scm) return fail(std::move(scm).error());
  auto svc = openService(*scm, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (!svc) return fail(std::move(svc).error());
  auto s = queryStatus(*svc, name);
  if (!s) return fail(std::move(s).error());
  ServiceState state = stateOf(*s);
  addConfig(*svc, state);
  return state;
}

void reportServiceEvent(std::string_view name, EventKind kind, std::string_view text) {
  HANDLE source = RegisterEventSourceW(nullptr, widen(name).c_str());
  if (source == nullptr) return;
  const WORD type = kind == EventKind::Error     ? EVENTLOG_ERROR_TYPE
                    : kind == EventKind::Warning ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
  const std::wstring wide = widen(text);
  LPCWSTR strings[] = {wide.c_str()};
  ReportEventW(source, type, 0, kEventText, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

Result<void> sendOutputTo(const std::string& path) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd =
      _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
             _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  const bool moved = _dup2(fd, 1) == 0 && _dup2(fd, 2) == 0;
  const int err = errno;
  _close(fd);
  if (!moved) return fail(fmt::format("open {}: {}", path, std::strerror(err)));
  // A process started without standard handles (as a service is) has streams without a
  // descriptor, which the C runtime will not reopen: they are given descriptors 1 and 2.
  stdout->_file = 1;
  stderr->_file = 2;
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  return {};
}

void setEnvironment(std::string_view name, std::string_view value) {
  // The C runtime's copy (getenv) and the process's own (GetEnvironmentVariableW) both.
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

namespace {

// The one service this process runs: the service manager calls its main function without
// a context of its own.
class Runner {
 public:
  Runner(std::wstring name, std::function<int(CommandControl&)> command)
      : name_(std::move(name)),
        command_(std::move(command)),
        control_([this] { report(SERVICE_RUNNING); }) {}

  static Runner* current;

  static void WINAPI serviceMain(DWORD, LPWSTR*) { current->main(); }

  static DWORD WINAPI handler(DWORD code, DWORD, void*, void* context) {
    return static_cast<Runner*>(context)->control(code);
  }

  int status() const { return status_; }

  // The stop watchdog, if a stop started one.
  void joinWatchdog() {
    if (watchdog_.joinable()) watchdog_.join();
  }

 private:
  void main() {
    handle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), &Runner::handler, this);
    if (handle_ == nullptr) return;
    report(SERVICE_START_PENDING);
    status_ = command_(control_);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    endedChanged_.notify_all();
    report(SERVICE_STOPPED, static_cast<DWORD>(status_));
  }

  DWORD control(DWORD code) {
    switch (code) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING);
        control_.requestStop();
        startWatchdog();
        return NO_ERROR;
      case SERVICE_CONTROL_PARAMCHANGE:
        control_.requestReload();
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // A command that does not end in time is ended with the process: the service manager
  // and whoever waits on it are told first.
  void startWatchdog() {
    std::lock_guard lock(mu_);
    if (watchdog_.joinable() || ended_) return;
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (endedChanged_.wait_for(lock, kServiceStopLimit, [this] { return ended_; })) return;
      lock.unlock();
      reportServiceEvent(narrow(name_), EventKind::Error,
                         fmt::format("portwick service {} did not stop within {} ms; ended it",
                                     narrow(name_), kServiceStopLimit.count()));
      report(SERVICE_STOPPED, 1);
      ExitProcess(1);
    });
  }

  // Tells the service manager the state; a state once left is never reported again (a
  // command ready after a stop stays stopping).
  void report(DWORD state, DWORD exitStatus = 0) {
    std::lock_guard lock(statusMu_);
    if (state == SERVICE_RUNNING && reported_ != SERVICE_START_PENDING) return;
    if (state == SERVICE_STOP_PENDING && reported_ == SERVICE_STOP_PENDING) return;
    reported_ = state;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    if (state == SERVICE_START_PENDING) {
      s.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    } else if (state == SERVICE_RUNNING) {
      s.dwControlsAccepted =
          SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;
    }
    if (exitStatus != 0) {
      s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      s.dwServiceSpecificExitCode = exitStatus;
    }
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    s.dwCheckPoint = pending ? ++checkPoint_ : 0;
    s.dwWaitHint = state == SERVICE_STOP_PENDING ? static_cast<DWORD>(kServiceStopLimit.count())
                   : pending                     ? 30000
                                                 : 0;
    SetServiceStatus(handle_, &s);
  }

  std::wstring name_;
  std::function<int(CommandControl&)> command_;
  CommandControl control_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex statusMu_;
  DWORD reported_ = 0;
  DWORD checkPoint_ = 0;
  std::mutex mu_;
  std::condition_variable endedChanged_;
  bool ended_ = false;
  std::thread watchdog_;
  int status_ = 1;
};

Runner* Runner::current = nullptr;

}  // namespace

Result<int> runAsService(std::string_view name,
                         const std::function<int(CommandControl&)>& command) {
  Runner runner(widen(name), command);
  Runner::current = &runner;
  std::wstring serviceName = widen(name);
  SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), &Runner::serviceMain}, {nullptr, nullptr}};
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  const DWORD err = GetLastError();
  runner.joinWatchdog();
  Runner::current = nullptr;
  if (!dispatched) {
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return fail(
          "this process was not started by the service manager (portwick service start runs it)");
    }
    return systemFailure("connect to the service manager", err);
  }
  return runner.status();
}

}  // namespace portwick::platform
