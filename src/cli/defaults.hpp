#pragma once

#include <string>
#include <string_view>

#include "account/settings.hpp"

namespace portwick::cli {

// True for a development build (version exactly "dev").
bool isDevelopmentBuild();

// Build defaults: loopback addresses in a development build, the service's in a release.
std::string defaultAPIURL();
std::string defaultControlAddr();
std::string defaultWebAppURL();

// The settings that stand in for a missing settings file or an empty field: the default
// API URL and control address, and no token.
account::StoredConfig defaultStoredConfig();

// The web application URL that goes with an API URL: the loopback API addresses map to
// their web app at port 3000, an empty one to "http://127.0.0.1:3000", anything else
// stays as it is.
std::string defaultWebURL(std::string_view apiURL);

// The environment variable's value when it is set and not empty, else `fallback`.
std::string envOrDefault(const char* name, std::string_view fallback);

}  // namespace portwick::cli
