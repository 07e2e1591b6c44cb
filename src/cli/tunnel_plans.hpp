#pragma once

#include <string>
#include <vector>

#include "account/settings.hpp"
#include "cli/command_settings.hpp"
#include "common/result.hpp"
#include "setup/runner.hpp"
#include "tunnel/session.hpp"

// What the tunnel commands hand to the runner: the plan of one tunnel from the command
// line, or of several from the tunnels file, with the same chains of defaults.
namespace portwick::cli {

// The custom-domain call of the web API, for the sessions.
tunnel::AttachDomain customDomains();

// The companions that `settings` (their variables) ask for; the problem of the log's
// variable, or of the proxy's for `server`, as its text.
Result<setup::SharedPlan> sharedFromSettings(const CommandSettings& settings);

// The proxy for the control and data connections to `server`, from the usual variables.
Result<std::optional<net::Proxy>> proxyForServer(const std::string& server);

// The tunnels file that `portwick start` reads: `flag` (--config) when given, else
// PORTWICK_TUNNELS, else tunnels.toml in the settings folder.
Result<std::string> tunnelsFilePath(const std::string& flag);

// The plan of the tunnels file at `path` with `stored` settings and the environment filling
// in what it leaves out (a tunnel's key, then the key at the top, then the variable, then
// the stored setting, then the default): the tunnels `names` run (all that are enabled
// when `names` is empty). Every problem, the file's as FILE:LINE:COLUMN: message.
setup::Reloaded planFromFile(const std::string& path, const account::StoredConfig& stored,
                             const std::vector<std::string>& names);

// One line per tunnel of `plan`: name, kind, local address, server, domain ("-": none) and
// "enabled" or "disabled", in columns; under a tunnel with routes, one line per route in
// the order they are matched (path, upstream, "strip"), its own local address last ("/").
std::string describePlan(const setup::RunPlan& plan);

// `u` with a tunnel's options for its kind: whom an HTTPS service must convince, what a
// folder shows. The options of other kinds are left out.
http::Upstream withTunnelOptions(http::Upstream u, std::string caFile, bool insecure, bool listing,
                                 bool dotfiles);

// One line on standard error for each upstream of a running tunnel whose certificate is
// not checked (upstream-insecure), led by the tunnel's name when `named`.
void printInsecureNotices(const setup::RunPlan& plan, bool named);

}  // namespace portwick::cli
