/*
 * Looks up headers by canonical name over a map whose keys may be spelled otherwise, without
 * copying values. If every key is already canonical, no entries are built and lookups go straight
 * to the map. Otherwise the constructor gathers entries with equal canonical names into groups,
 * which lookups then search. Entries point at the map's value lists, so the map must outlive this
 * object.
 */
#include "tunnel/canonical_fields.hpp"

#include <algorithm>
#include <numeric>

#include "http/fields.hpp"

namespace portwick::tunnel {

CanonicalFields::CanonicalFields(const protocol::HeaderMap& headers) : map_(headers) {
  std::size_t foreign = 0;
  for (const auto& [key, values] : headers) {
    if (!http::isCanonicalKey(key)) foreign += key.size();
  }
  if (foreign == 0) return;
  // Views into the arena stay valid: it never grows past this.
  arena_.reserve(foreign);
  entries_.reserve(headers.size());
  for (const auto& [key, values] : headers) {
    std::string_view name = key;
    if (!http::isCanonicalKey(key)) {
      const std::size_t at = arena_.size();
      http::appendCanonicalKey(arena_, key);
      name = std::string_view(arena_).substr(at);
    }
    entries_.push_back({name, &values});
  }
  // Equal names next to each other, each run in map order; then the runs in the order
  // of their first key.
  std::vector<std::size_t> order(entries_.size());
  // Sorts indexes, not entries, so each keeps its map position. Entries named B, A, B give the
  // order 1, 0, 2; the runs start at keys 1 and 0, so B's group comes out first as [0, 2), then
  // A's as [2, 3).
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return entries_[a].name < entries_[b].name;
  });
  struct Run {
    std::size_t begin, end, firstKey;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && entries_[order[j]].name == entries_[order[i]].name) ++j;
    runs.push_back({i, j, order[i]});
    i = j;
  }
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.firstKey < b.firstKey; });
  std::vector<Entry> grouped;
  grouped.reserve(entries_.size());
  for (const Run& r : runs) {
    // These bounds index the regrouped list, so they hold only once it replaces entries_ below.
    groups_.push_back({grouped.size(), grouped.size() + (r.end - r.begin)});
    for (std::size_t k = r.begin; k < r.end; ++k) grouped.push_back(entries_[order[k]]);
  }
  entries_ = std::move(grouped);
}

bool CanonicalFields::has(std::string_view name) const {
  // No entries means that the map itself serves the lookup.
  if (entries_.empty()) return map_.find(name) != map_.end();
  return findGroup(name) != nullptr;
}

std::string_view CanonicalFields::firstValue(std::string_view name) const {
  if (entries_.empty()) {
    auto it = map_.find(name);
    return it == map_.end() || it->second.empty() ? std::string_view() : it->second.front();
  }
  const Group* g = findGroup(name);
  if (g == nullptr) return {};
  // A spelling with an empty value list is passed over for the next one in the group.
  for (std::size_t i = g->begin; i < g->end; ++i) {
    if (!entries_[i].values->empty()) return entries_[i].values->front();
  }
  return {};
}

const CanonicalFields::Group* CanonicalFields::findGroup(std::string_view name) const {
  for (const Group& g : groups_) {
    if (entries_[g.begin].name == name) return &g;
  }
  return nullptr;
}

}  // namespace portwick::tunnel
