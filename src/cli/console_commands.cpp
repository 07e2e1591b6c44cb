/*
 * Runs the gui and login commands from reading the settings to the exit status. Both load the
 * stored settings first, because these supply flag defaults, then define and parse their flags,
 * and end by opening a page or logging in. Login reaches the account coroutines through
 * runBlocking, whose outer result tells whether the run itself worked and whose inner one holds
 * the login's outcome.
 */
#include <fmt/format.h>

#include "account/blocking.hpp"
#include "account/browser_login.hpp"
#include "account/settings.hpp"
#include "account/token_login.hpp"
#include "cli/commands.hpp"
#include "cli/defaults.hpp"
#include "cli/flags.hpp"
#include "cli/frontend.hpp"
#include "common/text.hpp"

namespace portwick::cli {

// An empty result means that the error is already printed, so callers just return the failure
// status.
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
  // A request for help that no defined flag claims also lands here, since FlagSet::parse returns
  // it as an error after printing the usage.
  if (!parsed) fmt::print(stderr, "parse flags: {}\n", parsed.error());
  return parsed.has_value();
}

int runGUI(const std::vector<std::string>& args) {
  auto stored = loadSettingsOrReport();
  if (!stored) return kExitFailure;
  FlagSet flags("gui");
  // The pointer leads into storage owned by flags: it is valid as long as flags lives, and holds
  // the default until the parse has run.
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
  // The stored token is not a default here, so a login with neither flag nor variable goes to the
  // browser. The final true keeps a token taken from the environment out of the usage listing.
  std::string* token =
      flags.text("token", envOrDefault("PORTWICK_TOKEN", ""), "access token", true);
  bool* gui = flags.boolean("gui", false, "open the web console and exit");
  if (!parseFlagsOrReport(flags, args)) return kExitFailure;
  // Tested before the token, so --gui wins over --token and no login is attempted.
  if (*gui) return openConsole(*webURL + "/dashboard");

  // The empty identity is a placeholder; each branch below assigns login before it is read.
  Result<account::LoginResult> login = account::LoginResult{};
  std::string loginURL;
  if (!token->empty()) {
    // Login receives copies of the strings, so the success message shows the API URL as given, not
    // as trimmed for the request.
    auto done = account::runBlocking<Result<account::LoginResult>>(
        [&](http::Client& web) { return account::Login(web, *apiURL, *server, *token); });
    // An error of the run is folded into login, leaving one check for both kinds of failure.
    login = done ? std::move(*done) : fail(std::move(done).error());
  } else {
    auto done = account::runBlocking<account::BrowserLoginOutcome>(
        [&](http::Client& web) { return account::BrowserLogin(web, *webURL, *apiURL, *server); });
    if (done) {
      login = std::move(done->result);
      // Kept even when the result is an error, because the failure report below offers it as a way
      // to continue by hand.
      loginURL = std::move(done->loginURL);
    } else {
      login = fail(std::move(done).error());
    }
  }

  if (!login) {
    if (!loginURL.empty()) fmt::print(stderr, "Open this URL to continue login:\n  {}\n", loginURL);
    // The error may carry the web API's own words: shown safely, and in full.
    fmt::print(stderr, "portwick login: {}\n",
               displayText(login.error().text(), 2 * kMaxShownText));
    return kExitFailure;
  }
  fmt::print("Login successful:\n  user: {} ({})\n  api: {}\n  control: {}\n",
             displayText(login->Username), displayText(login->Role), *apiURL, *server);
  return kExitOK;
}

}  // namespace portwick::cli
