#pragma once

#include <initializer_list>
#include <string>

#include "account/settings.hpp"
#include "cli/flags.hpp"

namespace portwick::cli {

// The settings a command works with. Each comes from its flag (if it has one), else its
// environment variable (when set and not empty), else the stored settings, which
// LoadStoredConfig has already completed with the build's defaults, or a fixed default.
struct CommandSettings {
  std::string server;     // control server address
  std::string webURL;     // web app URL
  std::string apiURL;     // web API base URL
  std::string token;      // access token
  std::string localHost;  // host of the local service a tunnel forwards to
  std::string inspect;    // the local inspector's address: empty (none), "1" or host:port
  std::string log;        // the event log: empty (none), "json" or "json:FILE"
  std::string logQuery;   // "1": the event log keeps request targets' query strings
  std::string metrics;    // the metrics page's address: empty (none), "1" or host:port
};

// The rows of the settings table (command_settings.cpp); a command names the ones it takes.
enum class SettingFlag {
  Server,       // --server: PORTWICK_SERVER, else the stored control server address
  WebURL,       // --web-url: PORTWICK_WEB_URL, else the web app of the stored API URL
  LoginWebURL,  // the same, with the help text of the login command
  APIURL,       // --api-url: PORTWICK_API_URL, else the stored API URL
  Token,        // --token: PORTWICK_TOKEN, else the stored token
  NewToken,     // --token of login: PORTWICK_TOKEN, else none; a stored token never starts
                // a token login
  LocalHost,    // --host: PORTWICK_LOCAL_HOST, else 127.0.0.1
  Inspect,      // no flag: PORTWICK_INSPECT, else empty (no inspector)
  Log,          // no flag: PORTWICK_LOG, else empty (no event log)
  LogQuery,     // no flag: PORTWICK_LOG_QUERY, else empty (query strings left out)
  Metrics,      // no flag: PORTWICK_METRICS, else empty (no metrics page)
};

// Fills the fields of `which` in `settings` with the default each chain gives and defines
// their flags on `flags`, bound to those fields. `settings` must outlive the parse.
void bindSettingFlags(FlagSet& flags, CommandSettings& settings,
                      const account::StoredConfig& stored,
                      std::initializer_list<SettingFlag> which);

// The dashboard that a tunnel command's --gui opens: the web app of the stored API URL and
// "/dashboard", as it stands (a trailing "/" gives a doubled slash). Deliberately not from
// --web-url or PORTWICK_WEB_URL, which `gui` and `login --gui` do follow.
std::string storedDashboardURL(const account::StoredConfig& stored);

}  // namespace portwick::cli
