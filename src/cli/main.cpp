/*
 * Prepares the process, hands its arguments to the command front end and returns that status. The
 * setup calls come first, before any command can print or open connections.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "platform/process.hpp"
#include "platform/startup.hpp"

int main(int argc, char** argv) {
  portwick::platform::prepareStandardStreams();
  portwick::platform::raiseOpenFileLimit();
  portwick::platform::keepLargeBuffersInHeap();
  const std::vector<std::string> args = portwick::platform::programArguments(argc, argv);
  const int status = portwick::cli::runMain(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
