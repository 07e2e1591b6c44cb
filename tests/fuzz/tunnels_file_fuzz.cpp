// Checks arbitrary bytes as a tunnels file. Whatever the bytes, the checker ends with a file
// or with problems, every problem names the file, and a file's every tunnel has a kind and a
// local port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "setup/tunnels_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = "tunnels.toml";
  const auto loaded = portwick::setup::parseTunnelsFile(text, path, 0644);
  if (loaded.file.has_value() == !loaded.errors.empty()) std::abort();
  for (const auto& e : loaded.errors) {
    if (!e.starts_with(path + ":")) std::abort();
  }
  if (loaded.file) {
    for (const auto& t : loaded.file->tunnels) {
      if (!t.keys.kind || !t.keys.local) std::abort();
      const auto& local = t.keys.local->value;
      if (local.port == 0 && (!local.upstream || local.upstream->address.empty())) std::abort();
    }
  }
  return 0;
}
