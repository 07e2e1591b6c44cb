#include "update/updater.hpp"

#include <cstdlib>

namespace portwick::update {

namespace {

bool envIs(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

}  // namespace

Result<bool> MaybeAutoUpdate(const std::vector<std::string>& args, std::string_view version,
                             std::string_view manifestURL) {
  (void)args;
  (void)manifestURL;
  if (envIs("PORTWICK_DISABLE_AUTO_UPDATE", "1")) return false;
  if (envIs("PORTWICK_AUTO_UPDATED", "1")) return false;
  if (version.empty() || version == "dev") return false;
  // Fetching the release manifest and replacing the executable come with the self-update
  // work; until then a release build goes on with the command it was given.
  return false;
}

}  // namespace portwick::update
