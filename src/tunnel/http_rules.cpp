#include "tunnel/http_rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "http/fields.hpp"
#include "http/gzip.hpp"

namespace portwick::tunnel {

namespace {

using http::equalsIgnoreCase;
using http::trimSpace;

// The path of a request target: up to its query or fragment.
std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

bool takes(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return true;
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Calls f(item) for each comma-separated item of each value, trimmed, empty ones left out.
template <class F>
void forEachItem(const std::vector<std::string>& values, F&& f) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      const auto comma = v.find(',');
      const std::string_view item = trimSpace(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (!item.empty()) f(item);
    }
  }
}

// An item's coding and whether its q-value lets it be used ("gzip;q=0" refuses it).
std::pair<std::string_view, bool> codingOf(std::string_view item) {
  const auto semicolon = item.find(';');
  const std::string_view coding = trimSpace(item.substr(0, semicolon));
  bool usable = true;
  for (std::string_view params = semicolon == std::string_view::npos ? std::string_view()
                                                                     : item.substr(semicolon + 1);
       !params.empty();) {
    const auto next = params.find(';');
    std::string_view p = trimSpace(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && trimSpace(p.substr(1)).starts_with('=')) {
      const std::string_view q = trimSpace(trimSpace(p.substr(1)).substr(1));
      // 0, 0., 0.0, 0.00, 0.000: refused; any other value is above 0.
      usable = !(q.starts_with('0') && q.find_first_not_of("0.") == std::string_view::npos);
    }
  }
  return {coding, usable};
}

const http::LocalResponse::Field* findField(const http::LocalResponse& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (equalsIgnoreCase(r.name(f), name)) return &f;
  }
  return nullptr;
}

// Gives field `f` of `r` a new value (kept in the reply's text).
void setValue(http::LocalResponse& r, http::LocalResponse::Field& f, std::string_view value) {
  f.valueAt = static_cast<std::uint32_t>(r.fieldText.size());
  f.valueSize = static_cast<std::uint32_t>(value.size());
  r.fieldText.append(value);
}

}  // namespace

void sortRoutes(std::vector<Route>& routes) {
  std::stable_sort(routes.begin(), routes.end(),
                   [](const Route& a, const Route& b) { return a.path.size() > b.path.size(); });
}

const Route* matchRoute(const std::vector<Route>& routes, std::string_view target) {
  const std::string_view path = pathOf(target);
  for (const Route& r : routes) {
    if (takes(r.path, path)) return &r;
  }
  return nullptr;
}

std::string stripPrefix(std::string_view target, std::string_view prefix) {
  if (prefix == "/" || !target.starts_with(prefix)) return std::string(target);
  std::string_view rest = target.substr(prefix.size());
  if (rest.starts_with('/')) return std::string(rest);
  return "/" + std::string(rest);
}

std::optional<std::string> hostFor(std::string_view rule, const http::Upstream& to) {
  if (rule.empty() || rule == kHostPreserve) return std::nullopt;
  if (rule == kHostRewrite) return std::string(to.authority());
  return std::string(rule);
}

void applyHeaderRules(protocol::HeaderMap& headers, const HeaderRules& rules) {
  for (const std::string& name : rules.remove) {
    std::erase_if(headers, [&](const auto& entry) { return equalsIgnoreCase(entry.first, name); });
  }
  for (const auto& [name, value] : rules.add) headers[name].push_back(value);
}

void applyHeaderRules(http::LocalResponse& reply, const HeaderRules& rules) {
  for (const std::string& name : rules.remove) {
    std::erase_if(reply.fields,
                  [&](const auto& f) { return equalsIgnoreCase(reply.name(f), name); });
  }
  for (const auto& [name, value] : rules.add) reply.add(name, value);
}

bool acceptsGzip(const protocol::HeaderMap& headers) {
  bool gzip = false, refused = false, any = false;
  for (const auto& [name, values] : headers) {
    if (!equalsIgnoreCase(name, "Accept-Encoding")) continue;
    forEachItem(values, [&](std::string_view item) {
      const auto [coding, usable] = codingOf(item);
      if (equalsIgnoreCase(coding, "gzip") || equalsIgnoreCase(coding, "x-gzip")) {
        (usable ? gzip : refused) = true;
      } else if (coding == "*" && usable) {
        any = true;
      }
    });
  }
  return gzip || (any && !refused);
}

bool isTextual(std::string_view contentType) {
  const std::string type = lowerASCII(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (type.starts_with("text/")) return true;
  for (std::string_view t :
       {"application/json", "application/javascript", "application/x-javascript",
        "application/ecmascript", "application/xml", "image/svg+xml", "application/xhtml+xml"}) {
    if (type == t) return true;
  }
  return type.starts_with("application/") && (type.ends_with("+json") || type.ends_with("+xml"));
}

bool shouldCompress(std::string_view method, const http::LocalResponse& reply) {
  if (method == "HEAD" || reply.status == 206 || reply.body.size() <= kMinCompressedBody) {
    return false;
  }
  const auto* type = findField(reply, "Content-Type");
  if (type == nullptr || !isTextual(reply.value(*type))) return false;
  const auto* encoding = findField(reply, "Content-Encoding");
  return encoding == nullptr || equalsIgnoreCase(trimSpace(reply.value(*encoding)), "identity");
}

Result<void> compressReply(http::LocalResponse& reply) {
  auto packed = http::gzipEncode(reply.body);
  if (!packed) return fail(std::move(packed).error());
  reply.body = std::move(*packed);
  std::erase_if(reply.fields, [&](const auto& f) {
    return equalsIgnoreCase(reply.name(f), "Content-Encoding") ||
           equalsIgnoreCase(reply.name(f), "Content-Length");
  });
  bool varied = false;
  for (auto& f : reply.fields) {
    const std::string_view name = reply.name(f);
    if (equalsIgnoreCase(name, "ETag")) {
      const std::string_view tag = trimSpace(reply.value(f));
      if (tag.starts_with('"')) setValue(reply, f, "W/" + std::string(tag));
    } else if (equalsIgnoreCase(name, "Vary")) {
      bool named = false;
      forEachItem({std::string(reply.value(f))}, [&](std::string_view item) {
        named = named || item == "*" || equalsIgnoreCase(item, "Accept-Encoding");
      });
      if (!named && !varied) setValue(reply, f, std::string(reply.value(f)) + ", Accept-Encoding");
      varied = true;
    }
  }
  if (!varied) reply.add("Vary", "Accept-Encoding");
  reply.add("Content-Encoding", "gzip");
  reply.add("Content-Length", std::to_string(reply.body.size()));
  return {};
}

}  // namespace portwick::tunnel
