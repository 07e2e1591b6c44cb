#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace portwick::update {

// A release version: three non-negative numbers.
struct Semver {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
};

// Reads "major.minor.patch" after removing surrounding white space: exactly three
// non-empty runs of ASCII digits (leading zeros allowed), nothing else: no "v", no sign,
// no suffix. Fails with "invalid semver: <text as given>", also for a part beyond the
// 64-bit range.
Result<Semver> parseSemver(std::string_view text);

// Orders by major, then minor, then patch.
std::strong_ordering compareSemver(const Semver& a, const Semver& b);

// True when `latest` is newer than `current`; the first of the two that does not parse
// gives the error.
Result<bool> shouldAutoUpdate(std::string_view current, std::string_view latest);

}  // namespace portwick::update
