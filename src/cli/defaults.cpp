/*
 * Supplies fallback addresses and the lookup of environment variables. The three address defaults
 * all ask isDevelopmentBuild, so they switch between loopback and release values together.
 */
#include "cli/defaults.hpp"

#include <cstdlib>

#include "common/build_info.hpp"

namespace portwick::cli {

bool isDevelopmentBuild() { return build::version() == "dev"; }

std::string defaultAPIURL() {
  return isDevelopmentBuild() ? "http://127.0.0.1:8080" : std::string(build::webAddress());
}

std::string defaultControlAddr() {
  return isDevelopmentBuild() ? "127.0.0.1:9000" : std::string(build::controlHost()) + ":9000";
}

std::string defaultWebAppURL() {
  return isDevelopmentBuild() ? "http://127.0.0.1:3000" : std::string(build::webAddress());
}

account::StoredConfig defaultStoredConfig() { return {defaultAPIURL(), defaultControlAddr(), ""}; }

std::string defaultWebURL(std::string_view apiURL) {
  if (apiURL.empty() || apiURL == "http://127.0.0.1:8080") return "http://127.0.0.1:3000";
  if (apiURL == "http://localhost:8080") return "http://localhost:3000";
  return std::string(apiURL);
}

std::string envOrDefault(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset. The value is copied into the returned string, so
  // later changes to the environment do not reach it.
  if (v != nullptr && *v != '\0') return v;
  return std::string(fallback);
}

}  // namespace portwick::cli
