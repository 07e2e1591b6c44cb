/*
 * Reads, checks and builds the short texts that the web handlers need: query values, callback
 * URLs, HTML and domain names. The functions keep no state and do not depend on one another. The
 * two checks look at the spelling alone and never resolve a name.
 */
#include "web_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "common/url_escape.hpp"
#include "common/url_query.hpp"

namespace portwick::devserver::web {

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  for (auto& [k, v] : url::parseQueryLenient(query)) {
    // The parsed list is a temporary that ends with this loop, so the value can be moved out.
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

bool isLoopbackHTTPURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    // Only a port may follow the bracket: [::1]:80 leaves ":80" here, while [::1]x is refused.
    if (!authority.empty() && !authority.starts_with(":")) return false;
    return host == "::1";
  }
  host = authority.substr(0, authority.find(':'));
  if (host == "localhost") return true;
  // 127.a.b.c, each part decimal
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (std::string_view h = host; !h.empty();) {
    const auto dot = h.find('.');
    std::string_view p = h.substr(0, dot);
    if (p.empty() || p.size() > 3 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(p)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
    // Refuses a trailing dot, as in "127.0.0.1.".
    if (h.empty()) return false;
  }
  // Short forms such as 127.1 have only two parts and are refused.
  return parts == 4;
}

std::string appendQuery(std::string_view url,
                        const std::vector<std::pair<std::string, std::string>>& params) {
  const auto hash = url.find('#');
  std::string base(url.substr(0, hash));
  char sep = base.find('?') == std::string::npos ? '?' : '&';
  // A sep of 0 means that the first parameter needs no separator: "u?" gives "u?a=1", while
  // "u?x=1" gives "u?x=1&a=1".
  if (base.ends_with("?") || base.ends_with("&")) sep = 0;
  for (const auto& [k, v] : params) {
    if (sep) base += sep;
    base += url::escapeQueryComponent(k) + "=" + url::escapeQueryComponent(v);
    sep = '&';
  }
  return base;
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  // One pass over the input, so the & of an entity just added is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isDomainName(std::string_view s) {
  // The final dot is removed before the length is tested, so it does not count towards 253. Only
  // one is removed: "a.." still ends in an empty label and fails.
  if (s.ends_with(".")) s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  while (true) {
    const auto dot = s.find('.');
    std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '-'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace portwick::devserver::web
