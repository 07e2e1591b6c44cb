#include "cli/command_settings.hpp"

#include <string_view>

#include "cli/defaults.hpp"

namespace portwick::cli {

namespace {

struct SettingRule {
  SettingFlag which;
  std::string_view flag;  // empty: the variable alone sets it
  const char* environment;
  // A pointer to member, so the one constant table serves whichever CommandSettings object is
  // passed in.
  std::string CommandSettings::*field;
  // The value when neither the flag nor the variable gives one.
  std::string (*fromStored)(const account::StoredConfig&);
  std::string_view help;
  bool secret;  // its default never shows in the usage listing
};

std::string storedServer(const account::StoredConfig& s) { return s.ServerAddr; }
std::string storedWebApp(const account::StoredConfig& s) { return defaultWebURL(s.APIURL); }
std::string storedAPIURL(const account::StoredConfig& s) { return s.APIURL; }
std::string storedToken(const account::StoredConfig& s) { return s.Token; }
std::string noStoredValue(const account::StoredConfig&) { return {}; }
std::string loopbackHost(const account::StoredConfig&) { return "127.0.0.1"; }

constexpr SettingRule kRules[] = {
    {SettingFlag::Server, "server", "PORTWICK_SERVER", &CommandSettings::server, storedServer,
     "portwick control server address", false},
    {SettingFlag::WebURL, "web-url", "PORTWICK_WEB_URL", &CommandSettings::webURL, storedWebApp,
     "portwick web app URL", false},
    {SettingFlag::LoginWebURL, "web-url", "PORTWICK_WEB_URL", &CommandSettings::webURL,
     storedWebApp, "portwick web app URL for browser login", false},
    {SettingFlag::APIURL, "api-url", "PORTWICK_API_URL", &CommandSettings::apiURL, storedAPIURL,
     "portwick API base URL", false},
    {SettingFlag::Token, "token", "PORTWICK_TOKEN", &CommandSettings::token, storedToken,
     "access token", true},
    {SettingFlag::NewToken, "token", "PORTWICK_TOKEN", &CommandSettings::token, noStoredValue,
     "access token", true},
    {SettingFlag::LocalHost, "host", "PORTWICK_LOCAL_HOST", &CommandSettings::localHost,
     loopbackHost, "local host", false},
    {SettingFlag::Inspect, "", "PORTWICK_INSPECT", &CommandSettings::inspect, noStoredValue, "",
     false},
    {SettingFlag::Log, "", "PORTWICK_LOG", &CommandSettings::log, noStoredValue, "", false},
    {SettingFlag::LogQuery, "", "PORTWICK_LOG_QUERY", &CommandSettings::logQuery, noStoredValue, "",
     false},
    {SettingFlag::Metrics, "", "PORTWICK_METRICS", &CommandSettings::metrics, noStoredValue, "",
     false},
};

}  // namespace

void bindSettingFlags(FlagSet& flags, CommandSettings& settings,
                      const account::StoredConfig& stored,
                      std::initializer_list<SettingFlag> which) {
  for (SettingFlag w : which) {
    for (const SettingRule& rule : kRules) {
      if (rule.which != w) continue;
      std::string& field = settings.*rule.field;
      // Must come before bind, which copies the field's current value as the default for the usage
      // listing.
      field = envOrDefault(rule.environment, rule.fromStored(stored));
      // A row without a flag name, such as Inspect, is complete once its field is filled.
      if (rule.flag.empty()) continue;
      flags.bind(field, std::string(rule.flag), std::string(rule.help), rule.secret);
    }
  }
}

std::string storedDashboardURL(const account::StoredConfig& stored) {
  return storedWebApp(stored) + "/dashboard";
}

}  // namespace portwick::cli
