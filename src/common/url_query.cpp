/*
 * Takes request targets and query strings apart and builds queries from values. Both parsers cut
 * the raw text at its separators before unescaping, so an escaped "&" or "=" stays inside its name
 * or value. They differ in strictness: parseQuery drops doubtful pairs and groups by name,
 * parseQueryLenient keeps order and duplicates.
 */
#include "common/url_query.hpp"

#include <algorithm>

#include "common/url_escape.hpp"

namespace portwick::url {

TargetParts splitTarget(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

QueryValues parseQuery(std::string_view rawQuery) {
  QueryValues values;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery.substr(0, rawQuery.find('&'));
    // Also drops the "&"; the last pair has none, hence the min.
    rawQuery.remove_prefix(std::min(rawQuery.size(), pair.size() + 1));
    // Tests the raw text, so "%3B" passes.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto name = unescapeQueryComponent(pair.substr(0, eq));
    auto value = unescapeQueryComponent(eq == std::string_view::npos ? std::string_view()
                                                                     : pair.substr(eq + 1));
    if (!name || !value) continue;
    // Repeated names collect: "a=1&a=2" gives a: {1, 2}.
    values[std::move(*name)].push_back(std::move(*value));
  }
  return values;
}

std::string encodeQuery(const QueryValues& values) {
  std::string out;
  // A name with no values writes nothing.
  for (const auto& [name, list] : values) {
    const std::string key = escapeQueryComponent(name);
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += escapeQueryComponent(v);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQueryLenient(std::string_view query) {
  auto decode = [](std::string_view s) { return decodeLenient(s, true); };
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    // "a" and "a=" give the same pair.
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(part), std::string());
    } else {
      out.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace portwick::url
