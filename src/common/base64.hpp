#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace portwick {

// Length of the padded standard base64 form of `n` bytes.
constexpr std::size_t base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the standard, padded base64 form of `data` (no line breaks).
void appendBase64(std::string& out, std::string_view data);

// Decodes standard, padded base64. Line feeds and carriage returns anywhere are ignored;
// any other byte outside the alphabet, missing or misplaced padding is an error naming
// the offending input position.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace portwick
