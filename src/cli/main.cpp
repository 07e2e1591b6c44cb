#include <fmt/format.h>

#include "common/build_info.hpp"

int main() {
  fmt::print(stderr, "portwick {}\n", portwick::build::version());
  return 1;
}
