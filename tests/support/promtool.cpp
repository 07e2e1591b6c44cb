/*
 * Runs promtool's metrics check on a page passed through standard input.
 */
#include "support/promtool.hpp"

#include <filesystem>

#include "support/process.hpp"

namespace portwick::test {

std::optional<PromtoolVerdict> promtoolCheck(const std::string& page) {
  const std::string promtool = "/usr/bin/promtool";
  std::error_code ec;
  // No value means that promtool is not installed, which differs from a failed check.
  if (!std::filesystem::exists(promtool, ec)) return std::nullopt;
  Process p({promtool, "check", "metrics"}, {}, page);
  const int status = p.wait(30s);
  return PromtoolVerdict{status == 0, p.out() + p.err()};
}

}  // namespace portwick::test
