/*
 * Turns the JSON text of a release manifest into a releaseManifest, and names the asset that
 * belongs to a platform. Decoding takes two passes: a scanner first checks the syntax and finds
 * where the first value begins and ends, then a reader walks that slice and fills the fields. The
 * reading loops therefore check only the kind of each value, and the scan has to come first.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/json_scanner.hpp"

namespace portwick::update {

namespace {

Failure kindError(json::Kind k, std::string_view field, std::string_view type) {
  return fail(fmt::format("json: cannot unmarshal {} into release manifest field {} of type {}",
                          json::kindName(k), field, type));
}

// An object of strings (or null) into `into`; a null member value is the empty string.
Result<void> readStringMap(json::Reader& r, std::string_view field,
                           std::map<std::string, std::string>& into) {
  const json::Kind k = r.peek();
  if (k == json::Kind::Null) {
    r.skipValue();
    return {};
  }
  if (k != json::Kind::Object) return kindError(k, field, "map[string]string");
  r.beginObject();
  std::string key;
  while (r.nextMember(key)) {
    const json::Kind v = r.peek();
    std::string& slot = into[key];
    // A repeated name ends with its last value, even a null one: {"a":"x","a":null} leaves "a"
    // empty.
    slot.clear();
    if (v == json::Kind::Null) {
      r.skipValue();
      continue;
    }
    if (v != json::Kind::String) return kindError(v, field, "string");
    r.readString(slot);
  }
  return {};
}

}  // namespace

Result<releaseManifest> decodeManifest(std::string_view body) {
  json::Scanner scanner;
  json::Scanner::Status status = scanner.scan(body);
  // The whole body has been given by now, so a scanner that still wants more is told that the
  // input ends here.
  if (status == json::Scanner::Status::NeedMore) status = scanner.finish(body);
  if (status != json::Scanner::Status::Complete)
    return fail(Error(scanner.error(), scanner.errorKind()));
  const std::string_view value = body.substr(scanner.begin(), scanner.end() - scanner.begin());

  releaseManifest m;
  json::Reader r(value);
  const json::Kind top = r.peek();
  if (top == json::Kind::Null) return m;
  if (top != json::Kind::Object) {
    return fail(
        fmt::format("json: cannot unmarshal {} into the release manifest", json::kindName(top)));
  }
  r.beginObject();
  std::string key, folded;
  while (r.nextMember(key)) {
    // A key that cannot be folded must not match through text left from an earlier key; the empty
    // string matches no field, so its value is skipped.
    if (!json::foldKey(key, folded)) folded.clear();
    if (folded == "version") {
      const json::Kind k = r.peek();
      // Unlike a null inside a map, this keeps a version read earlier from a duplicate key.
      if (k == json::Kind::Null) {
        r.skipValue();
      } else if (k != json::Kind::String) {
        return kindError(k, "version", "string");
      } else {
        m.Version.clear();
        r.readString(m.Version);
      }
      continue;
    }
    std::map<std::string, std::string>* map = nullptr;
    if (folded == "assets") map = &m.Assets;
    if (folded == "sha256") map = &m.SHA256;
    if (folded == "signatures") map = &m.Signatures;
    if (map == nullptr) {
      r.skipValue();
      continue;
    }
    // A repeated "assets" object adds to the same map, replacing only the names it repeats.
    if (auto ok = readStringMap(r, folded, *map); !ok) return fail(std::move(ok).error());
  }
  return m;
}

std::string_view buildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

std::string releaseAssetName(std::string_view os, std::string_view arch) {
  // For example, "windows" and "amd64" give "portwick-windows-amd64.exe".
  return fmt::format("portwick-{}-{}{}", os, arch, os == "windows" ? ".exe" : "");
}

}  // namespace portwick::update
