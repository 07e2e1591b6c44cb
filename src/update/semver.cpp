#include "update/semver.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/text.hpp"

namespace portwick::update {

namespace {

// White space as Unicode defines it, which is what a hand-edited manifest may carry.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    if (!(r.valid && isSpace(r.value))) {
      if (begin == s.size()) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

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
  std::string_view rest = trimSpace(text);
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
