// Decodes arbitrary bytes as a settings file. Whatever decodes must survive being written
// and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using portwick::account::StoredConfig;
  StoredConfig cfg{"a", "b", "c"};
  if (!portwick::account::decodeStoredConfig(
          std::string_view(reinterpret_cast<const char*>(data), size), cfg)) {
    return 0;
  }
  StoredConfig again{};
  if (!portwick::account::decodeStoredConfig(portwick::account::encodeStoredConfig(cfg), again)) {
    std::abort();
  }
  if (!(again == cfg)) std::abort();
  return 0;
}
