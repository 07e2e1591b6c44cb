/*
 * Loads settings, with the build's defaults handed to the loader, and parses flags, turning an
 * error from either into a line on standard error and an empty or false result.
 */
#include "cli/command_input.hpp"

#include <fmt/format.h>

#include "cli/defaults.hpp"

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

}  // namespace portwick::cli
