#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace portwick::json {

// Appends `s` as a JSON string literal. Escapes: \" \\ \b \f \n \r \t, other bytes below
// 0x20 as \u00xx (lower-case hex), "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029
// as \u2028 \u2029, and each byte that is not part of valid UTF-8 as \ufffd. Everything
// else, non-ASCII text included, is copied as it is.
void appendString(std::string& out, std::string_view s);

// The length of the longest prefix of `s`, ending between characters, whose literal as
// appendString writes it takes at most `maxBytes` bytes, quotes included: a text can be
// bounded by what it costs to send rather than by what it holds.
std::size_t fittingPrefix(std::string_view s, std::size_t maxBytes);

// Appends a JSON integer.
void appendInt(std::string& out, std::int64_t v);

}  // namespace portwick::json
