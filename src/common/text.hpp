#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portwick {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded UTF-8 sequence. An invalid or truncated sequence decodes as
// {kReplacementChar, 1}: exactly one byte is consumed, so each bad byte becomes one U+FFFD.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};

// Decodes the UTF-8 sequence at the start of `s` (which must not be empty).
Rune decodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` (surrogates and values beyond U+10FFFF become U+FFFD).
void appendUtf8(std::string& out, char32_t r);

// `s` with every invalid UTF-8 byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexDigitValue(char c);

// An ASCII letter or digit (whatever the locale).
inline bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `s` with its ASCII upper-case letters in lower case (whatever the locale).
std::string lowerASCII(std::string_view s);

// The double-quoted form of `s` with escapes, as user-facing messages show a quoted value:
// \" \\ \a \b \f \n \r \t \v, other control bytes and invalid UTF-8 as \xHH,
// non-printable characters as \uHHHH or \UHHHHHHHH; printable characters as they are.
std::string quote(std::string_view s);

// The longest piece of one outside text (a server's) that is shown on the terminal.
inline constexpr std::size_t kMaxShownText = 4096;

// `s` made safe to show on a terminal: control characters (C0, DEL, C1), format characters
// (soft hyphen, zero-width characters, byte order mark, direction marks, overrides and
// isolates, tags ...), the line and paragraph separators and bytes that are not valid UTF-8
// become visible escapes (\n, \t, \x1b, \u0085, \u202e, \u2028, \U000e0041, \xff), so no
// outside text can move the cursor, recolour the screen, hide or reorder words or start a
// line of its own; text beyond `maxBytes` is cut with a marker. Ordinary text comes back
// unchanged.
std::string displayText(std::string_view s, std::size_t maxBytes = kMaxShownText);

// `s` less one trailing "." when it ends with one.
std::string_view trimOneDot(std::string_view s);

// Whether `r` is white space: the ASCII spaces (tab, line feed, vertical tab, form feed,
// carriage return, space) and the Unicode ones (U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool isWhiteSpace(char32_t r);

// `s` without the white space around it. Bytes that are not valid UTF-8 are not white space.
std::string_view trimWhiteSpace(std::string_view s);

// Whether `a` and `b` are the same bytes, compared without stopping at the first
// difference, so the time taken tells nothing of how much of a guessed secret was right.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace portwick
