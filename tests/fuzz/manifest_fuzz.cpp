// Decodes arbitrary bytes as a release manifest and reads its version, as the update check
// does with whatever the release host sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.hpp"
#include "update/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace portwick::update;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The raw bytes as a version: a parsed version is three non-negative numbers.
  if (auto v = parseSemver(input)) {
    if (v->major < 0 || v->minor < 0 || v->patch < 0) std::abort();
  }
  auto m = decodeManifest(input);
  if (!m) return 0;
  auto v = parseSemver(m->Version);
  if (!v) return 0;
  if (compareSemver(*v, *v) != 0) std::abort();
  auto newer = shouldAutoUpdate(m->Version, m->Version);
  if (!newer || *newer) std::abort();
  return 0;
}
