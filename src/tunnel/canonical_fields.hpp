#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/message.hpp"

namespace portwick::tunnel {

// The visitor's header fields under their canonical names: one group per name, in the
// order in which each name first appears in the message's map, holding the value lists of
// every key with that name in map order. When every key is canonical already (the common
// case) the map is that list as it stands; otherwise the groups are made with one sort.
class CanonicalFields {
 public:
  explicit CanonicalFields(const protocol::HeaderMap& headers);

  // Whether the visitor sent a field named `name` (even without a value).
  bool has(std::string_view name) const;

  // The first value of `name`, empty when there is none.
  std::string_view firstValue(std::string_view name) const;

  // Calls f(name, value) for every value of every name, in order; stops at a failure.
  template <class F>
  Result<void> forEach(F&& f) const {
    if (entries_.empty()) {
      for (const auto& [name, values] : map_) {
        for (const std::string& v : values) {
          if (auto ok = f(name, v); !ok) return ok;
        }
      }
      return {};
    }
    for (const Group& g : groups_) {
      for (std::size_t i = g.begin; i < g.end; ++i) {
        for (const std::string& v : *entries_[i].values) {
          if (auto ok = f(entries_[i].name, v); !ok) return ok;
        }
      }
    }
    return {};
  }

 private:
  struct Entry {
    std::string_view name;
    const std::vector<std::string>* values;
  };
  struct Group {
    std::size_t begin, end;  // into entries_
  };

  const Group* findGroup(std::string_view name) const;

  const protocol::HeaderMap& map_;
  std::string arena_;
  std::vector<Entry> entries_;  // empty when the map is used as it stands
  std::vector<Group> groups_;
};

}  // namespace portwick::tunnel
