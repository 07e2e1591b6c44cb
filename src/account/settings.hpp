#pragma once

#include <string>

#include "common/result.hpp"

namespace portwick::account {

// The settings kept between runs, in config.json of the portwick settings folder.
struct StoredConfig {
  std::string APIURL;      // api_url
  std::string ServerAddr;  // server_addr
  std::string Token;       // token

  friend bool operator==(const StoredConfig&, const StoredConfig&) = default;
};

// Full path of the settings file; creates nothing. Fails when the per-user configuration
// folder cannot be determined.
Result<std::string> configPath();

// The stored settings: the file's values with an empty or missing API URL and control
// address taken from `defaults`; `defaults` alone when there is no file. The default
// token is never used: an empty or missing token stays empty. Errors (unreadable or
// invalid file) come back as they are, without a prefix.
Result<StoredConfig> LoadStoredConfig(const StoredConfig& defaults);

// Replaces the settings file with `cfg` (folder 0755 created as needed, file 0600, written
// to a temporary file in the same folder and renamed into place).
Result<void> SaveStoredConfig(const StoredConfig& cfg);

// The settings file's content for `cfg`: the three keys, two-space indent, a final newline.
std::string encodeStoredConfig(const StoredConfig& cfg);

// Decodes a settings file's bytes over `into` (present keys overwrite their fields).
Result<void> decodeStoredConfig(std::string_view bytes, StoredConfig& into);

}  // namespace portwick::account
