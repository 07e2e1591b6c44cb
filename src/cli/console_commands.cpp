#include <fmt/format.h>

#include "account/settings.hpp"
#include "cli/commands.hpp"
#include "cli/defaults.hpp"
#include "cli/flags.hpp"
#include "cli/frontend.hpp"

namespace portwick::cli {

std::optional<account::StoredConfig> loadSettingsOrReport() {
  auto stored = account::LoadStoredConfig(defaultStoredConfig());
  if (!stored) {
    fmt::print(stderr, "load config: {}\n", stored.error());
    return std::nullopt;
  }
  return std::move(*stored);
}

bool parseFlagsOrReport(FlagSet& flags, const std::vector<std::string>& args) {
  auto parsed = flags.parse(args);
  if (!parsed) fmt::print(stderr, "parse flags: {}\n", parsed.error());
  return parsed.has_value();
}

int runGUI(const std::vector<std::string>& args) {
  auto stored = loadSettingsOrReport();
  if (!stored) return kExitFailure;
  FlagSet flags("gui");
  std::string* webURL =
      flags.text("web-url", envOrDefault("PORTWICK_WEB_URL", defaultWebURL(stored->APIURL)),
                 "portwick web app URL");
  std::string* path = flags.text("path", "/dashboard", "web app path to open");
  if (!parseFlagsOrReport(flags, args)) return kExitFailure;
  std::string url = *webURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return openConsole(url + *path);
}

int runLogin(const std::vector<std::string>& args) {
  auto stored = loadSettingsOrReport();
  if (!stored) return kExitFailure;
  FlagSet flags("login");
  std::string* apiURL = flags.text(
      "api-url", envOrDefault("PORTWICK_API_URL", fallbackIfEmpty(stored->APIURL, defaultAPIURL())),
      "portwick API base URL");
  std::string* webURL =
      flags.text("web-url", envOrDefault("PORTWICK_WEB_URL", defaultWebURL(stored->APIURL)),
                 "portwick web app URL for browser login");
  std::string* server = flags.text(
      "server",
      envOrDefault("PORTWICK_SERVER", fallbackIfEmpty(stored->ServerAddr, defaultControlAddr())),
      "portwick control server address");
  std::string* token =
      flags.text("token", envOrDefault("PORTWICK_TOKEN", ""), "access token", true);
  bool* gui = flags.boolean("gui", false, "open the web console and exit");
  if (!parseFlagsOrReport(flags, args)) return kExitFailure;
  if (*gui) return openConsole(*webURL + "/dashboard");

  // Token and browser login arrive with the account work; until then say so plainly.
  (void)apiURL;
  (void)server;
  (void)token;
  fmt::print(stderr, "portwick login: login is not available in this build yet\n");
  return kExitFailure;
}

}  // namespace portwick::cli
