/*
 * Loads and saves the settings as a small JSON file in the per-user configuration folder.
 * configPath locates the file for both directions: loading decodes it over the defaults and then
 * fills the gaps, while saving encodes the record and replaces the file as a whole. No settings
 * are cached here.
 */
#include "account/settings.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "platform/config_dir.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace portwick::account {

namespace {

// Far beyond any real settings file; keeps a wrong path from filling memory.
constexpr std::size_t kMaxSettingsFile = 1 << 20;

}  // namespace

Result<std::string> configPath() {
  auto dir = platform::userConfigDir();
  if (!dir) return fail(std::move(dir).error());
  // The normalising works on the path's text alone, so neither the folder nor the file has to
  // exist yet.
  return platform::utf8FromPath(
      (platform::pathFromUtf8(*dir) / "portwick" / "config.json").lexically_normal());
}

// The key order is fixed, so equal settings give equal bytes. The key names must stay in step with
// those decodeStoredConfig compares against.
std::string encodeStoredConfig(const StoredConfig& cfg) {
  std::string out = "{\n  \"api_url\": ";
  json::appendString(out, cfg.APIURL);
  out += ",\n  \"server_addr\": ";
  json::appendString(out, cfg.ServerAddr);
  out += ",\n  \"token\": ";
  json::appendString(out, cfg.Token);
  out += "\n}\n";
  return out;
}

Result<void> decodeStoredConfig(std::string_view bytes, StoredConfig& into) {
  // The whole text is checked up front because the loop below does not test the reader for syntax
  // errors.
  if (auto ok = json::checkDocument(bytes); !ok) return ok;
  json::Reader r(bytes);
  const json::Kind top = r.peek();
  if (top == json::Kind::Null) return {};
  if (top != json::Kind::Object) {
    return fail(fmt::format("json: cannot unmarshal {} into the settings", json::kindName(top)));
  }
  r.beginObject();
  std::string key, folded;
  // Members go into a copy, so a valid "api_url" followed by a numeric "token" fails without
  // changing either field of the caller's record.
  StoredConfig next = into;
  while (r.nextMember(key)) {
    std::string* field = nullptr;
    std::string_view name;
    if (json::foldKey(key, folded)) {
      if (folded == "api_url") field = &next.APIURL, name = "api_url";
      if (folded == "server_addr") field = &next.ServerAddr, name = "server_addr";
      if (folded == "token") field = &next.Token, name = "token";
    }
    const json::Kind k = r.peek();
    if (field == nullptr || k == json::Kind::Null) {
      r.skipValue();
      continue;
    }
    if (k != json::Kind::String) {
      return fail(fmt::format("json: cannot unmarshal {} into settings field {} of type string",
                              json::kindName(k), name));
    }
    field->clear();
    r.readString(*field);
  }
  into = std::move(next);
  return {};
}

Result<StoredConfig> LoadStoredConfig(const StoredConfig& defaults) {
  auto path = configPath();
  if (!path) return fail(std::move(path).error());
  StoredConfig cfg{defaults.APIURL, defaults.ServerAddr, ""};
  auto bytes = platform::readFileIfExists(*path, kMaxSettingsFile);
  if (!bytes) return fail(std::move(bytes).error());
  // The outer Result reports a failed read; an empty optional inside it means there is no file,
  // and the defaults stand.
  if (*bytes) {
    if (auto ok = decodeStoredConfig(**bytes, cfg); !ok) return fail(ok.error());
  }
  // A missing key already kept its default, but a stored "" has overwritten it, so the default is
  // put back here.
  if (cfg.APIURL.empty()) cfg.APIURL = defaults.APIURL;
  if (cfg.ServerAddr.empty()) cfg.ServerAddr = defaults.ServerAddr;
  return cfg;
}

Result<void> SaveStoredConfig(const StoredConfig& cfg) {
  auto path = configPath();
  if (!path) return fail(std::move(path).error());
  const std::string dir = platform::utf8FromPath(platform::pathFromUtf8(*path).parent_path());
  // The folder has to exist first, since the temporary file is written there before the rename.
  if (auto ok = platform::makeFolders(dir); !ok) return ok;
  return platform::replaceFileAtomically(*path, encodeStoredConfig(cfg));
}

}  // namespace portwick::account
