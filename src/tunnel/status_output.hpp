#pragma once

#include <cstdio>
#include <string_view>

namespace portwick::tunnel {

// Where a running tunnel's status lines go (standard output by default): the banner,
// "control connection lost: ...", rejected connections, UDP errors.
class StatusOutput {
 public:
  explicit StatusOutput(std::FILE* out = stdout) : out_(out) {}

  // Writes `text` (whole lines) and flushes, so lines show as they happen.
  void print(std::string_view text);

 private:
  std::FILE* out_;
};

}  // namespace portwick::tunnel
