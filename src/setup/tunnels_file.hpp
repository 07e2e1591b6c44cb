#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/tunnel_keys.hpp"

// The tunnels file: several named tunnels and what they share, in TOML. It is read whole,
// checked whole, and refused with every problem found, each as "FILE:LINE:COLUMN: message".
namespace portwick::setup {

// The largest tunnels file read.
inline constexpr std::size_t kMaxTunnelsFileBytes = std::size_t{1} << 20;

// One [tunnels.NAME] table.
struct TunnelTable {
  std::string name;
  Position at;  // of the table
  TunnelKeys keys;
};

// What the file says, checked: every key known and of its kind, every tunnel with a kind
// and a local service. The environment and the stored settings fill in the rest later.
struct TunnelsFile {
  std::string path;
  TunnelKeys shared;                 // the keys at the top that apply to every tunnel
  ProcessKeys process;               // the keys at the top that belong to the process
  std::vector<TunnelTable> tunnels;  // in the order of the file
};

// A file, or why not: the problems, each "FILE:LINE:COLUMN: message" (or "FILE: message"
// for the file as a whole), in the order of the file.
struct LoadedFile {
  std::optional<TunnelsFile> file;
  std::vector<std::string> errors;
};

// Checks `text`, the file at `path`. `permissions` are its permission bits where the system
// has them: a file that holds a token and that others than its owner may read is refused,
// as ssh refuses such a key. Never shows a token's value.
LoadedFile parseTunnelsFile(std::string_view text, const std::string& path,
                            std::optional<unsigned> permissions);

// Reads and checks the file at `path` (a regular file of at most kMaxTunnelsFileBytes).
LoadedFile loadTunnelsFile(const std::string& path);

// "FILE:LINE:COLUMN: message", or "FILE: message" at line 0.
std::string describeProblem(const std::string& path, Position at, std::string_view message);

}  // namespace portwick::setup
