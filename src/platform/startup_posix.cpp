/*
 * Arguments are copied unchanged, and the standard streams need no setup here.
 */
#include "platform/startup.hpp"

namespace portwick::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepareStandardStreams() {}

}  // namespace portwick::platform
