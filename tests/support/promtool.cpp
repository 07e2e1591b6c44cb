#include "support/promtool.hpp"

#include <filesystem>

#include "support/process.hpp"

namespace portwick::test {

std::optional<PromtoolVerdict> promtoolCheck(const std::string& page) {
#ifdef _WIN32
  // promtool is the host's Linux program. Started from a Windows process under wine it comes
  // back without a process handle (its exit is never seen) and with a thread handle that is
  // not its own, whose closing closes another of the test's handles, a socket among them.
  // The page is the same code on every system, and the Linux run checks it.
  (void)page;
  return std::nullopt;
#else
  const std::string promtool = "/usr/bin/promtool";
  std::error_code ec;
  if (!std::filesystem::exists(promtool, ec)) return std::nullopt;
  Process p({promtool, "check", "metrics"}, {}, page);
  const int status = p.wait(30s);
  return PromtoolVerdict{status == 0, p.out() + p.err()};
#endif
}

}  // namespace portwick::test
