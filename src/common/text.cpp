/*
 * Decodes and encodes UTF-8 by hand and builds the string helpers around that: cleaning invalid
 * bytes, escaping text for messages and the terminal, trimming, and comparing secrets. The
 * functions that walk UTF-8 share one pattern: decodeRune is handed the rest of the input, and the
 * caller moves on by the size it returns. That size is at least 1 even for bad input, so the loops
 * always end. Nothing here keeps state between calls, and the trimming functions return views into
 * their argument, which must outlive the result.
 */
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace portwick {

// The ranges do not overlap, so the order of the tests does not matter: 'B' falls through to the
// last one and gives 11.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte picks the sequence length, then the payload bits are joined, six from each
// continuation byte. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC with size 3. The first
// byte is read without a length check, hence the rule that the input is not empty.
Rune decodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned c0 = p[0];
  constexpr Rune kBad{kReplacementChar, 1, false};
  if (c0 < 0x80) return {c0, 1, true};
  // The bound is tested before the byte is read, so a sequence cut off by the end of the view
  // fails here instead of reading past it.
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c0 < 0xC2) return kBad;  // stray continuation byte or overlong two-byte lead
  if (c0 < 0xE0) {
    if (!cont(1)) return kBad;
    return {((c0 & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2, true};
  }
  if (c0 < 0xF0) {
    if (!cont(1) || !cont(2)) return kBad;
    // Reject overlong forms (E0 80..9F) and UTF-16 surrogates (ED A0..BF).
    if (c0 == 0xE0 && p[1] < 0xA0) return kBad;
    if (c0 == 0xED && p[1] > 0x9F) return kBad;
    return {((c0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3, true};
  }
  if (c0 < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBad;
    if (c0 == 0xF0 && p[1] < 0x90) return kBad;  // overlong
    // F4 90 80 80 would otherwise decode to 0x110000.
    if (c0 == 0xF4 && p[1] > 0x8F) return kBad;  // beyond U+10FFFF
    return {((c0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu),
            4, true};
  }
  return kBad;
}

void appendUtf8(std::string& out, char32_t r) {
  // This must come before the length is chosen, because the replacement itself needs the
  // three-byte form.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  // Only a first guess: each invalid byte grows from one byte to three, so "a", FF, "b" ends up as
  // five bytes.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    if (r.valid) {
      // Copying the input bytes equals encoding the value again, since decodeRune accepts only the
      // shortest form.
      out.append(s.substr(i, r.size));
    } else {
      appendUtf8(out, kReplacementChar);
    }
    i += r.size;
  }
  return out;
}

namespace {

// Characters that a quoted value shows as an escape although they are valid: controls,
// spaces other than the ASCII space, format characters, private use and non-characters.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and no-break space
  // Values below 0xA1 are settled by now; the single code points come first, then the ranges.
  switch (r) {
    case 0xAD:
    case 0x061C:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Rune r = decodeRune(s.substr(i));
      // Only the byte at this position is escaped, and r.size is 1 here, so the bytes after it are
      // decoded afresh: a lone E2 82 becomes \xe2\x82.
      if (!r.valid) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      } else if (isPrintable(r.value)) {
        out.append(s.substr(i, r.size));
      } else if (r.value < 0x10000) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r.value));
      } else {
        fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r.value));
      }
      i += r.size;
      continue;
    }
    // Every byte that gets here is ASCII and stands alone; c keeps its value after the step.
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Characters with no glyph of their own that change how the text around them is shown:
// the format characters (soft hyphen, zero-width characters, the byte order mark, direction
// marks, overrides and isolates, invisible operators, tags ...) and the line and paragraph
// separators. A server text could use them to hide words, reorder a line so that it reads
// differently from what it is, or break it. Ranges in ascending order.
constexpr std::pair<char32_t, char32_t> kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Binary search that relies on the table being sorted and free of overlaps. upper_bound finds the
// first range that starts after r, so only the range before it can hold r. For 0x200C that is 200B
// to 200F, a match; for 0x2065 it is 2060 to 2064, whose end is too low.
bool isFormatCharacter(char32_t r) {
  // Without this, a value below the first range would make std::prev step before the start of the
  // table.
  if (r < kFormatCharacters[0].first) return false;
  const auto* it = std::upper_bound(
      std::begin(kFormatCharacters), std::end(kFormatCharacters), r,
      [](char32_t v, const std::pair<char32_t, char32_t>& range) { return v < range.first; });
  return r <= std::prev(it)->second;
}

}  // namespace

// Unlike quote, this leaves backslashes and double quotes as they are, so the result is for
// reading and cannot be turned back into the input.
std::string displayText(std::string_view s, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(s.size(), maxBytes) + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    // The limit counts input bytes, not the longer escaped output, and is tested only between
    // sequences, so no character is split. With a limit of 4, "abc" followed by a three-byte
    // character and "def" keeps six bytes and reports 3 more cut.
    if (i >= maxBytes) {
      fmt::format_to(std::back_inserter(out), "...[{} more bytes cut]", s.size() - i);
      break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Rune r = decodeRune(s.substr(i));
      if (!r.valid) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      } else if (r.value < 0xA0) {  // C1 controls
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r.value));
      } else if (isFormatCharacter(r.value)) {
        if (r.value < 0x10000) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r.value));
        } else {
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r.value));
        }
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    ++i;
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
  return out;
}

std::string_view trimOneDot(std::string_view s) {
  // Just one dot goes: "a.." becomes "a.", and "." becomes empty.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool isWhiteSpace(char32_t r) {
  switch (r) {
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
      // The range stops before U+200B, which displayText escapes as a format character.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Both passes run forwards, because a UTF-8 sequence is decoded from its lead byte.
std::string_view trimWhiteSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = decodeRune(s.substr(begin));
    if (!r.valid || !isWhiteSpace(r.value)) break;
    begin += r.size;
  }
  // end moves past each character that is not white space, so it finally rests after the last one.
  // For " a b " begin is 1 and end goes to 2, then 4, giving "a b". If all is white space, begin
  // equals the size and the result is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    i += r.size;
    if (!r.valid || !isWhiteSpace(r.value)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Different lengths return at once; past this point one index is valid for both views.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // A bit once set in diff is never cleared, so a single differing byte anywhere leaves it
  // nonzero: 'a' against 'c' sets 0x02.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences lie outside this range whether char is signed or not, so
    // they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace portwick
