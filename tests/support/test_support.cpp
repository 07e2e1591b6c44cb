#include "support/test_support.hpp"

namespace portwick::test {

std::vector<std::string> chunks(std::string_view s, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += n) out.emplace_back(s.substr(i, n));
  return out;
}

}  // namespace portwick::test
