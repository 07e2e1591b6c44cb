#pragma once

#include <optional>
#include <string>
#include <vector>

#include "account/settings.hpp"
#include "cli/flags.hpp"

// What every command reads before it runs, its stored settings and its flags, with a failure
// reported on standard error in the command's own words.
namespace portwick::cli {

// Reads the stored settings; on failure prints "load config: <error>" on standard error.
std::optional<account::StoredConfig> loadSettingsOrReport();

// Parses a command's flags; on failure (the parser has printed its message and listing)
// prints "parse flags: <error>" on standard error and returns false.
bool parseFlagsOrReport(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace portwick::cli
