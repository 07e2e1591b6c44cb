#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/frontend.hpp"

namespace {

// Every forwarded connection holds descriptors: allow as many as the system lets us.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  raiseOpenFileLimit();
  // Status lines of a running tunnel must show as they happen, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv, argv + argc);
  const int status = portwick::cli::runMain(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
