#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.hpp"

namespace portwick::platform {

Result<void> startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("exec: no command");
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // The grandchild runs the program; the child exits at once so nothing is left to reap.
  // A close-on-exec pipe carries the grandchild's exec failure back to us.
  const long openMax = sysconf(_SC_OPEN_MAX);
  const int lastFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    return fail(fmt::format("fork: {}", std::strerror(err)));
  }
  if (child == 0) {
    close(fds[0]);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      setsid();
      // None of our descriptors (listeners, connections) may live on in the started
      // program: a browser would otherwise hold the login callback's port open.
#ifdef CLOSE_RANGE_CLOEXEC
      if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
      {
        for (int fd = 3; fd < lastFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      execvp(cargv[0], cargv.data());
      const int err = errno;
      ssize_t ignored = write(fds[1], &err, sizeof err);
      (void)ignored;
      _exit(127);
    }
    if (grandchild < 0) {
      const int err = errno;
      ssize_t ignored = write(fds[1], &err, sizeof err);
      (void)ignored;
    }
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t n;
  while ((n = read(fds[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    if (execErr == ENOENT && argv[0].find('/') == std::string::npos) {
      return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]));
    }
    return fail(fmt::format("fork/exec {}: {}", argv[0], std::strerror(execErr)));
  }
  return {};
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace portwick::platform
