#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace portwick::test {

// Splits `s` into pieces of at most `n` bytes.
std::vector<std::string> chunks(std::string_view s, std::size_t n);

}  // namespace portwick::test
