#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/command_control.hpp"
#include "protocol/tunnel_kind.hpp"

namespace portwick::cli {

// The tunnel commands (http, tcp, udp, minecraft): `args` are the arguments after the
// command word. Returns the exit status; does not return while a tunnel runs, unless a
// `control` (the service runner's) asks it to stop.
int runTunnel(protocol::TunnelKind kind, const std::string& defaultAppProfile,
              const std::vector<std::string>& args, platform::CommandControl* control = nullptr);

// portwick start [NAME...] [--config FILE]: the tunnels of the tunnels file (the named
// ones, else every enabled one) in one process, reloaded on SIGHUP (or when `control`, the
// service runner's, asks). Returns the exit status; does not return while the tunnels run,
// unless `control` asks it to stop.
int runStart(const std::vector<std::string>& args, platform::CommandControl* control = nullptr);

// portwick config check [--config FILE]: the tunnels file loaded and resolved, one line per
// tunnel, without connecting; or its problems and status 1.
int runConfig(const std::vector<std::string>& args);

// portwick login: token login with a token, else browser login; --gui opens the web
// dashboard.
int runLogin(const std::vector<std::string>& args);

// portwick service install|uninstall|start|stop|reload|status|run: the program as a
// Windows service; elsewhere one line that points to the systemd units.
int runService(const std::vector<std::string>& args);

// Whether the process's arguments are those the service manager starts a service with
// (`portwick service run ...`): such a copy never updates itself.
bool isServiceRun(const std::vector<std::string>& args);

// What an installed service runs: the command line given after the flags, else `start`
// with the tunnels file.
std::vector<std::string> serviceRunCommand(const std::string& tunnelsFile,
                                           const std::vector<std::string>& given);

// A command line as it is shown: a token's value hidden, each argument as a Windows command
// line carries it.
std::string shownCommandLine(const std::vector<std::string>& command);

// Whether the Windows path `path` lies inside `folder` (letters compared without case, either
// separator).
bool isInFolder(std::string_view path, std::string_view folder);

// Points this process's settings at the services' folder, made when missing (`login
// --service`). False after printing why not.
bool useServiceSettings();

// portwick gui / portwick --gui: opens a page of the web app (by default the dashboard).
int runGUI(const std::vector<std::string>& args);

// portwick doctor [flags] [KIND PORT [flags]]: checks what a tunnel needs, one line each
// (--json: one JSON object); 0 when nothing failed, else 1.
int runDoctor(const std::vector<std::string>& args);

// The SRV service and protocol labels for an application profile, an srv-service and an
// srv-proto value (an empty srv-proto counts as "tcp").
std::pair<std::string, std::string> resolveSRVProfile(std::string_view appProfile,
                                                      std::string_view srvService,
                                                      std::string_view srvProto);

// A port argument: decimal with an optional sign and leading zeros, in 1..65535.
std::optional<std::uint16_t> parsePort(std::string_view s);

}  // namespace portwick::cli
