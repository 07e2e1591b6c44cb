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

// The double-quoted form of `s` with escapes, as user-facing messages show a quoted value:
// \" \\ \a \b \f \n \r \t \v, other control bytes and invalid UTF-8 as \xHH,
// non-printable characters as \uHHHH or \UHHHHHHHH; printable characters as they are.
std::string quote(std::string_view s);

// `s` less one trailing "." when it ends with one.
std::string_view trimOneDot(std::string_view s);

}  // namespace portwick
