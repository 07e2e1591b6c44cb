#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/tunnel_kind.hpp"

namespace portwick::cli {

// The tunnel commands (http, tcp, udp, minecraft): `args` are the arguments after the
// command word. Returns the exit status; does not return while a tunnel runs.
int runTunnel(protocol::TunnelKind kind, const std::string& defaultAppProfile,
              const std::vector<std::string>& args);

// portwick start [NAME...] [--config FILE]: the tunnels of the tunnels file (the named
// ones, else every enabled one) in one process, reloaded on SIGHUP. Returns the exit
// status; does not return while the tunnels run.
int runStart(const std::vector<std::string>& args);

// portwick config check [--config FILE]: the tunnels file loaded and resolved, one line per
// tunnel, without connecting; or its problems and status 1.
int runConfig(const std::vector<std::string>& args);

// portwick login: token login with a token, else browser login; --gui opens the web
// dashboard.
int runLogin(const std::vector<std::string>& args);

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
