#include "http/file_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/text.hpp"
#include "common/url_escape.hpp"
#include "common/url_query.hpp"
#include "http/fields.hpp"

namespace portwick::http {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// What the system's list may lack: the types a development site serves most.
constexpr std::pair<std::string_view, std::string_view> kBuiltInTypes[] = {
    {"html", "text/html"},         {"htm", "text/html"},
    {"css", "text/css"},           {"js", "text/javascript"},
    {"mjs", "text/javascript"},    {"json", "application/json"},
    {"txt", "text/plain"},         {"md", "text/markdown"},
    {"xml", "application/xml"},    {"svg", "image/svg+xml"},
    {"png", "image/png"},          {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
    {"webp", "image/webp"},        {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},  {"pdf", "application/pdf"},
    {"zip", "application/zip"},    {"gz", "application/gzip"},
    {"woff", "font/woff"},         {"woff2", "font/woff2"},
    {"mp4", "video/mp4"},          {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},
    {"csv", "text/csv"},           {"map", "application/json"},
};

// The system's media types by extension (lower case), read once.
const std::map<std::string, std::string>& systemTypes() {
  static const std::map<std::string, std::string> types = [] {
    std::map<std::string, std::string> out;
    std::ifstream in("/etc/mime.types");
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type;
      words >> type;
      for (std::string ext; words >> ext;) out.emplace(lowerASCII(ext), type);
    }
    return out;
  }();
  return types;
}

void addField(LocalResponse& r, std::string_view name, std::string_view value) {
  r.add(name, value);
}

LocalResponse plain(int status, std::string_view text) {
  LocalResponse r;
  r.status = status;
  addField(r, "Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  addField(r, "Content-Length", std::to_string(r.body.size()));
  return r;
}

// The folder-relative path that `target` names, its segments checked: nothing for a path
// that may not be served (a bad escape, "..", a NUL or backslash, a dot file when those
// are hidden).
std::optional<std::string> relativePath(std::string_view target, bool dotfiles, bool& folderForm) {
  std::string_view path = target.substr(0, target.find('#'));
  path = url::splitTarget(path).path;
  auto decoded = url::unescapePath(path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  folderForm = decoded->back() == '/';
  std::string out;
  std::size_t at = 1;
  while (at <= decoded->size()) {
    const std::size_t end = std::min(decoded->find('/', at), decoded->size());
    const std::string_view segment = std::string_view(*decoded).substr(at, end - at);
    at = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    if (segment.find('\0') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
#ifdef _WIN32
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
#endif
    if (!dotfiles && segment.front() == '.') return std::nullopt;
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// Whether `p` lies inside `root` once every link on the way is followed.
bool inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  if (ec) return false;
  auto r = root.begin();
  auto q = real.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == real.end() || *r != *q) return false;
  }
  return true;
}

system_clock::time_point modified(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return {};
  return std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(t));
}

// As common servers make it: the modification time and the size, in hexadecimal.
std::string etagOf(system_clock::time_point mtime, std::uintmax_t size) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch());
  return fmt::format("\"{:x}-{:x}\"", secs.count(), size);
}

bool etagListMatches(std::string_view list, std::string_view etag) {
  if (trimSpace(list) == "*") return true;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    std::string_view one = trimSpace(list.substr(at, end - at));
    if (one.starts_with("W/")) one.remove_prefix(2);  // weak comparison
    if (one == etag) return true;
    at = end + 1;
  }
  return false;
}

// One range of `size` bytes from "bytes=a-b", "bytes=a-" or "bytes=-n": [first, last].
// Nothing for a value that is no single byte range (several ranges included: the whole
// file is sent); `unsatisfiable` when it is one that the file cannot meet.
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> byteRange(std::string_view value,
                                                                   std::uintmax_t size,
                                                                   bool& unsatisfiable) {
  value = trimSpace(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uintmax_t> {
    s = trimSpace(s);
    std::uintmax_t n = 0;
    const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || err != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
  };
  const std::string_view from = trimSpace(value.substr(0, dash));
  const std::string_view to = trimSpace(value.substr(dash + 1));
  if (from.empty()) {
    const auto suffix = number(to);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    return std::pair{size - std::min(*suffix, size), size - 1};
  }
  const auto first = number(from);
  if (!first) return std::nullopt;
  std::uintmax_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const auto given = number(to);
    if (!given || *given < *first) return std::nullopt;
    last = std::min(*given, last);
  }
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  return std::pair{*first, last};
}

Result<std::string> readPart(const fs::path& p, std::uintmax_t from, std::uintmax_t count) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: cannot read it", quote(p.filename().string())));
  std::string out;
  out.resize_and_overwrite(static_cast<std::size_t>(count), [&](char* dst, std::size_t n) {
    in.seekg(static_cast<std::streamoff>(from));
    in.read(dst, static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount());
  });
  if (out.size() != count) {
    return fail(fmt::format("read {}: the file changed while it was read",
                            quote(p.filename().string())));
  }
  return out;
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

LocalResponse listingOf(const fs::path& dir, std::string_view shownPath, bool dotfiles) {
  std::vector<std::pair<std::string, bool>> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!dotfiles && name.starts_with(".")) continue;
    names.emplace_back(std::move(name), entry.is_directory(ec));
  }
  std::sort(names.begin(), names.end());
  LocalResponse r;
  r.status = 200;
  const std::string title = escapeHTML(shownPath);
  r.body = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of {0}</title></head>"
      "<body><h1>Index of {0}</h1><ul>\n",
      title);
  if (shownPath != "/") r.body += "<li><a href=\"../\">../</a></li>\n";
  for (const auto& [name, folder] : names) {
    const std::string link = url::escapePathSegment(name) + (folder ? "/" : "");
    r.body += fmt::format("<li><a href=\"{}\">{}{}</a></li>\n", escapeHTML(link),
                          escapeHTML(name), folder ? "/" : "");
  }
  r.body += "</ul></body></html>\n";
  addField(r, "Content-Type", "text/html; charset=utf-8");
  addField(r, "Content-Length", std::to_string(r.body.size()));
  return r;
}

}  // namespace

std::string_view mediaTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  const std::string ext = lowerASCII(name.substr(dot + 1));
  const auto& system = systemTypes();
  if (auto it = system.find(ext); it != system.end()) return it->second;
  for (const auto& [e, type] : kBuiltInTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string httpDate(system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<seconds>(t - day));
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::optional<system_clock::time_point> parseHTTPDate(std::string_view text) {
  using namespace std::chrono;
  // "Sun, 06 Nov 1994 08:49:37 GMT": the one form servers send.
  text = trimSpace(text);
  if (text.size() != 29 || text[3] != ',' || !text.ends_with(" GMT")) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    const auto [end, err] = std::from_chars(text.data() + at, text.data() + at + n, v);
    if (err != std::errc() || end != text.data() + at + n) return std::nullopt;
    return v;
  };
  const auto d = num(5, 2), y = num(12, 4), h = num(17, 2), mi = num(20, 2), s = num(23, 2);
  const auto m = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  if (!d || !y || !h || !mi || !s || m == kMonths.end()) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(m - kMonths.begin()) + 1),
                           day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  return sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
}

Result<LocalResponse> serveFromFolder(const FileServerOptions& options, const FileRequest& request) {
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    LocalResponse r = plain(405, "method not allowed: this tunnel serves files (GET and HEAD)");
    addField(r, "Allow", "GET, HEAD");
    return r;
  }
  auto finish = [&](LocalResponse r) {
    if (head) r.body.clear();
    return r;
  };
  bool folderForm = false;
  const auto rel = relativePath(request.target, options.dotfiles, folderForm);
  if (!rel) return finish(plain(404, "not found"));
  std::error_code ec;
  const fs::path root = fs::canonical(options.root, ec);
  if (ec) return fail(fmt::format("the folder {} cannot be read: {}", quote(options.root),
                                  ec.message()));
  fs::path p = rel->empty() ? root : root / fs::path(*rel);
  if (!fs::exists(p, ec) || !inside(root, p)) return finish(plain(404, "not found"));
  bool index = false;  // the folder's index.html stands for it

  if (fs::is_directory(p, ec)) {
    if (!folderForm) {
      // A folder's page is at its path with "/": relative links in it resolve there.
      const std::string_view path = url::splitTarget(request.target.substr(0, request.target.find('#'))).path;
      const std::string_view query = url::splitTarget(request.target).query;
      LocalResponse r = plain(301, "moved: the folder's page ends with /");
      std::string location = std::string(path) + "/";
      if (!query.empty()) location += "?" + std::string(query);
      addField(r, "Location", location);
      return finish(std::move(r));
    }
    const fs::path indexFile = p / "index.html";
    if (fs::is_regular_file(indexFile, ec) && inside(root, indexFile)) {
      p = indexFile;
      index = true;
    } else if (options.listing) {
      return finish(listingOf(p, "/" + *rel + (rel->empty() ? "" : "/"), options.dotfiles));
    } else {
      return finish(plain(403, "forbidden: folders are not listed"));
    }
  }
  // A file is no folder: "/a.txt/" names nothing.
  if (!fs::is_regular_file(p, ec) || (folderForm && !index)) {
    return finish(plain(404, "not found"));
  }

  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec) return fail(fmt::format("stat {}: {}", quote(*rel), ec.message()));
  const auto mtime = modified(p);
  const std::string etag = etagOf(mtime, size);
  const std::string lastModified = httpDate(mtime);
  LocalResponse r;
  auto validators = [&](LocalResponse& out) {
    addField(out, "Last-Modified", lastModified);
    addField(out, "ETag", etag);
  };
  // The visitor's copy is current: the validators alone.
  const bool current =
      !request.ifNoneMatch.empty()
          ? etagListMatches(request.ifNoneMatch, etag)
          : (parseHTTPDate(request.ifModifiedSince).has_value() &&
             mtime <= *parseHTTPDate(request.ifModifiedSince));
  if (current) {
    r.status = 304;
    validators(r);
    return r;
  }

  std::uintmax_t from = 0, count = size;
  bool unsatisfiable = false;
  std::optional<std::pair<std::uintmax_t, std::uintmax_t>> range;
  const bool rangeApplies =
      request.ifRange.empty() || trimSpace(request.ifRange) == etag ||
      (parseHTTPDate(request.ifRange).has_value() && *parseHTTPDate(request.ifRange) == mtime);
  if (!request.range.empty() && rangeApplies) range = byteRange(request.range, size, unsatisfiable);
  if (unsatisfiable) {
    LocalResponse out = plain(416, "range not satisfiable");
    addField(out, "Content-Range", fmt::format("bytes */{}", size));
    return finish(std::move(out));
  }
  r.status = 200;
  if (range) {
    r.status = 206;
    from = range->first;
    count = range->second - range->first + 1;
  }
  if (count > options.maxBody) {
    return fail(fmt::format("{} is larger than the {} bytes a reply may carry", quote(*rel),
                            options.maxBody));
  }
  addField(r, "Content-Type", mediaTypeFor(p.filename().string()));
  addField(r, "Content-Length", std::to_string(count));
  validators(r);
  if (!range) addField(r, "Accept-Ranges", "bytes");
  if (range) {
    addField(r, "Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, size));
  }
  if (!head && count > 0) {
    auto bytes = readPart(p, from, count);
    if (!bytes) return fail(std::move(bytes).error());
    r.body = std::move(*bytes);
  }
  return r;
}

}  // namespace portwick::http
