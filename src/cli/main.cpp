#include <cstdio>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  portwick::platform::raiseOpenFileLimit();
  std::vector<std::string> args(argv, argv + argc);
  const int status = portwick::cli::runMain(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
