// Decodes arbitrary bytes as a settings file. Whatever decodes must survive being written
// and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using portwick::client::StoredConfig;
  StoredConfig cfg{"a", "b", "c"};
  if (!portwick::client::decodeStoredConfig(
          std::string_view(reinterpret_cast<const char*>(data), size), cfg)) {
    return 0;
  }
  StoredConfig again{};
  if (!portwick::client::decodeStoredConfig(portwick::client::encodeStoredConfig(cfg), again)) {
    std::abort();
  }
  if (!(again == cfg)) std::abort();
  return 0;
}
