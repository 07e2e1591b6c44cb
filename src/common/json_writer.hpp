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

// Appends a JSON integer.
void appendInt(std::string& out, std::int64_t v);

}  // namespace portwick::json
