#include <fmt/format.h>

#include <cstdio>

#include "account/browser_login.hpp"
#include "account/settings.hpp"
#include "account/token_login.hpp"
#include "cli/command_input.hpp"
#include "cli/command_settings.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/frontend.hpp"
#include "common/text.hpp"
#include "http/own_loop.hpp"

namespace portwick::cli {

namespace {

struct LoginFlags {
  bool gui = false;
  bool service = false;  // the settings of the services (Windows), unlisted
};

void defineLoginFlags(FlagSet& flags, CommandSettings& settings,
                      const account::StoredConfig& stored, LoginFlags& opt) {
  bindSettingFlags(
      flags, settings, stored,
      {SettingFlag::APIURL, SettingFlag::LoginWebURL, SettingFlag::Server, SettingFlag::NewToken});
  flags.bind(opt.gui, "gui", "open the web console and exit");
  flags.bindUnlisted(opt.service, "service");
}

// Whether the arguments ask for the services' settings: known before the settings are
// read, as it says which settings those are. Mistakes are left to the real parse.
bool forService(const std::vector<std::string>& args) {
  FlagSet probe("login");
  CommandSettings scratch;
  LoginFlags opt;
  defineLoginFlags(probe, scratch, account::StoredConfig{}, opt);
  return probe.parse(args, nullptr) && opt.service;
}

}  // namespace

int runLogin(const std::vector<std::string>& args) {
  if (forService(args) && !useServiceSettings()) return kExitFailure;
  auto stored = loadSettingsOrReport();
  if (!stored) return kExitFailure;
  FlagSet flags("login");
  CommandSettings settings;
  LoginFlags opt;
  defineLoginFlags(flags, settings, *stored, opt);
  if (!parseFlagsOrReport(flags, args)) return kExitFailure;
  if (opt.gui) return openWebPage(settings.webURL + "/dashboard");

  Result<account::LoginResult> login = account::LoginResult{};
  std::string loginURL;
  if (!settings.token.empty()) {
    auto done = http::runBlocking<Result<account::LoginResult>>([&](http::Client& web) {
      return account::Login(web, settings.apiURL, settings.server, settings.token);
    });
    login = done ? std::move(*done) : fail(std::move(done).error());
  } else {
    // Without a browser (a server, an SSH session) the user needs the page now, not when
    // the wait is over: it is shown at once, and the login waits on for its callback.
    account::BrowserLoginOptions options;
    options.browserFailed = [](const std::string& url) {
      fmt::print(stderr, "Open this URL to continue login:\n  {}\n", url);
      std::fflush(stderr);
    };
    auto done = http::runBlocking<account::BrowserLoginOutcome>([&](http::Client& web) {
      return account::BrowserLogin(web, settings.webURL, settings.apiURL, settings.server,
                                   std::move(options));
    });
    if (done) {
      login = std::move(done->result);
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
             displayText(login->Username), displayText(login->Role), settings.apiURL,
             settings.server);
  if (opt.service) {
    if (auto path = account::configPath()) fmt::print("  stored for the services: {}\n", *path);
  }
  return kExitOK;
}

}  // namespace portwick::cli
