/*
 * Keeps the client's API URL, server address and token in a JSON file under the user's config
 * directory. A load starts from process-wide defaults, overlays what the file holds and puts the
 * defaults back where an address is empty. A save writes a complete temporary file, then renames
 * it over the old one. The defaults are shared and unlocked, so SetDefaultStoredConfig has to run
 * before the loads it should affect, not alongside them.
 */
#include "client/settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "platform/config_dir.hpp"

namespace portwick::client {

namespace {

StoredConfig& defaults() {
  static StoredConfig d{"http://127.0.0.1:8080", "127.0.0.1:9000", ""};
  return d;
}

Failure sysError(std::string_view op, const std::string& path, int err) {
  return fail(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Reads the whole file. ENOENT is reported as an empty optional.
Result<std::optional<std::string>> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Lets LoadStoredConfig tell a missing file, which is no failure, from an unreadable one.
    if (errno == ENOENT) return std::optional<std::string>();
    return sysError("open", path, errno);
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

// Creates each missing parent in turn: for /a/b it tries /a, then /a/b once i reaches dir.size().
// The empty prefix before a leading slash is skipped.
Result<void> makeFolders(const std::string& dir) {
  std::string partial;
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    partial = dir.substr(0, i);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return sysError("mkdir", partial, errno);
    }
  }
  // mkdir gives EEXIST for a plain file too, so the final path is checked to be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("mkdir {}: not a directory", dir));
  return {};
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    // write may take fewer bytes than offered, so just the accepted ones are dropped before the
    // next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

void SetDefaultStoredConfig(const StoredConfig& cfg) { defaults() = cfg; }

Result<std::string> configPath() {
  auto dir = platform::userConfigDir();
  if (!dir) return fail(std::move(dir).error());
  std::string path = (std::filesystem::path(*dir) / "portwick" / "config.json").lexically_normal();
  return path;
}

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
  if (auto ok = json::checkDocument(bytes); !ok) return ok;
  json::Reader r(bytes);
  const json::Kind top = r.peek();
  if (top == json::Kind::Null) return {};
  if (top != json::Kind::Object) {
    return fail(fmt::format("json: cannot unmarshal {} into the settings", json::kindName(top)));
  }
  r.beginObject();
  std::string key, folded;
  // Fields are decoded into a copy, so an error midway leaves `into` as it was; keys absent from
  // the file keep its values.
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
    // Unknown keys and null values are skipped, so {"token": null} keeps the token already in
    // `next`.
    if (field == nullptr || k == json::Kind::Null) {
      r.skipValue();
      continue;
    }
    if (k != json::Kind::String) {
      return fail(fmt::format("json: cannot unmarshal {} into settings field {} of type string",
                              json::kindName(k), name));
    }
    // Discards the starting value, or that of an earlier duplicate key, so the last one wins.
    field->clear();
    r.readString(*field);
  }
  into = std::move(next);
  return {};
}

Result<StoredConfig> LoadStoredConfig() {
  auto path = configPath();
  if (!path) return fail(std::move(path).error());
  StoredConfig cfg = defaults();
  auto bytes = readFile(*path);
  if (!bytes) return fail(std::move(bytes).error());
  if (*bytes) {
    if (auto ok = decodeStoredConfig(**bytes, cfg); !ok) return fail(ok.error());
  }
  // Covers a file that sets an address to "". An empty token is kept, even when the defaults carry
  // one.
  if (cfg.APIURL.empty()) cfg.APIURL = defaults().APIURL;
  if (cfg.ServerAddr.empty()) cfg.ServerAddr = defaults().ServerAddr;
  return cfg;
}

Result<void> SaveStoredConfig(const StoredConfig& cfg) {
  auto path = configPath();
  if (!path) return fail(std::move(path).error());
  const std::string dir = std::filesystem::path(*path).parent_path();
  if (auto ok = makeFolders(dir); !ok) return ok;

  // The temporary file sits in the target's own folder because rename can't cross file systems.
  // mkostemp replaces the X's in place, so tmp then names the real file.
  std::string tmp = dir + "/.config.json.XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return sysError("open", tmp, errno);
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  const std::string bytes = encodeStoredConfig(cfg);
  if (auto ok = writeAll(fd, bytes, tmp); !ok) {
    ::close(fd);
    cleanup();
    return ok;
  }
  // The data is flushed before the rename, so that a crash doesn't leave the final name on
  // unwritten contents.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    cleanup();
    return sysError("write", tmp, err);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    cleanup();
    return sysError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    const int err = errno;
    cleanup();
    return sysError("rename", *path, err);
  }
  return {};
}

}  // namespace portwick::client
