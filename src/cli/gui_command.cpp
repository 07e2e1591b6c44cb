/*
 * Builds a web app address from the stored settings and the flags, then opens it in the browser.
 * Flags override what is stored.
 */
#include "cli/command_input.hpp"
#include "cli/command_settings.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/frontend.hpp"

namespace portwick::cli {

int runGUI(const std::vector<std::string>& args) {
  auto stored = loadSettingsOrReport();
  if (!stored) return kExitFailure;
  FlagSet flags("gui");
  CommandSettings settings;
  bindSettingFlags(flags, settings, *stored, {SettingFlag::WebURL});
  std::string path = "/dashboard";
  flags.bind(path, "path", "web app path to open");
  if (!parseFlagsOrReport(flags, args)) return kExitFailure;
  std::string url = settings.webURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return openWebPage(url + path);
}

}  // namespace portwick::cli
