#include "update/semver.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/text.hpp"

namespace portwick::update {

namespace {

// One part: digits only, within the 64-bit range.
bool parsePart(std::string_view part, std::int64_t& out) {
  if (part.empty()) return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

Result<Semver> parseSemver(std::string_view text) {
  // A hand-edited manifest may carry white space, Unicode spaces included.
  std::string_view rest = trimWhiteSpace(text);
  std::int64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i == 2;
    // The last part runs to the end; a fourth part leaves a dot in it and fails.
    const std::string_view part = last ? rest : rest.substr(0, dot);
    if ((!last && dot == std::string_view::npos) || !parsePart(part, parts[i])) {
      return fail(fmt::format("invalid semver: {}", text));
    }
    if (!last) rest.remove_prefix(dot + 1);
  }
  return Semver{parts[0], parts[1], parts[2]};
}

std::strong_ordering compareSemver(const Semver& a, const Semver& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  return a.patch <=> b.patch;
}

Result<bool> shouldAutoUpdate(std::string_view current, std::string_view latest) {
  auto cur = parseSemver(current);
  if (!cur) return fail(std::move(cur).error());
  auto next = parseSemver(latest);
  if (!next) return fail(std::move(next).error());
  return compareSemver(*cur, *next) < 0;
}

}  // namespace portwick::update
