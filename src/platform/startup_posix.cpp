#include "platform/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace portwick::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepareStandardStreams() {
  // A descriptor among 0-2 that was closed when the program started would be the next one
  // opened (a socket, the event log), and the banner and status lines would be written into
  // it. /dev/null takes its place, as it does for a daemon: the lowest free number is the
  // one that is missing.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace portwick::platform
