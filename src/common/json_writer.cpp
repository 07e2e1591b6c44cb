/*
 * Writes strings and integers as JSON onto the end of a caller's buffer and measures how much of a
 * text fits a byte limit once escaped. kClass sorts bytes for both appendString and fittingPrefix,
 * so an escape changed in one has to change in the table and in the other's costs.
 */
#include "common/json_writer.hpp"

#include <array>
#include <charconv>

#include "common/text.hpp"

namespace portwick::json {

namespace {

// 0: copy as is; 1: needs an escape; 2: start of a multi-byte sequence to check.
struct ClassTable {
  std::array<std::uint8_t, 256> v{};
  constexpr ClassTable() {
    for (unsigned c = 0; c < 0x20; ++c) v[c] = 1;
    v['"'] = v['\\'] = v['<'] = v['>'] = v['&'] = 1;
    for (unsigned c = 0x80; c < 0x100; ++c) v[c] = 2;
  }
};
constexpr ClassTable kClass;

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Unchanged bytes are gathered into a run and appended together when an escape or the end is
// reached. s must not view out's own buffer, which may move as it grows.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const std::uint8_t cls = kClass.v[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const Rune r = decodeRune(s.substr(i));
      // Valid sequences simply extend the run; only the two separators and invalid input interrupt
      // it.
      if (r.valid && r.value != 0x2028 && r.value != 0x2029) {
        i += r.size;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (!r.valid) {
        out += "\\ufffd";
      } else {
        out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      }
      i += r.size;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

std::size_t fittingPrefix(std::string_view s, std::size_t maxBytes) {
  if (maxBytes < 2) return 0;
  std::size_t room = maxBytes - 2;  // the quotes
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  // With maxBytes 9 and the text a<b, room starts at 7; 'a' costs 1 and '<' costs 6, so 'b' no
  // longer fits and the result is 2.
  while (i < s.size()) {
    const unsigned char c = p[i];
    std::size_t taken = 1;
    std::size_t cost = 1;
    switch (kClass.v[c]) {
      case 0:
        break;
      case 1:
        cost =
            c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t'
                ? 2
                : 6;
        break;
      default: {
        const Rune r = decodeRune(s.substr(i));
        taken = r.size;
        cost = !r.valid || r.value == 0x2028 || r.value == 0x2029 ? 6 : r.size;
      }
    }
    if (cost > room) break;
    room -= cost;
    i += taken;
  }
  return i;
}

void appendInt(std::string& out, std::int64_t v) {
  // The longest int64, the minimum, takes 20 characters with its sign, so the conversion cannot
  // run out of space.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace portwick::json
