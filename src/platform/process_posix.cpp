#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/process.hpp"

extern char** environ;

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

namespace {

Result<std::string> findExecutablePath() {
#ifdef __linux__
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return fail(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  return std::string(buf, static_cast<std::size_t>(n));
#else
  return fail("executable path: not supported on this system");
#endif
}

}  // namespace

Result<std::string> executablePath() {
  // Once the file has been replaced, the system would name the old, deleted one.
  static const Result<std::string> path = findExecutablePath();
  return path;
}

Error execWithEnv(const std::string& path, const std::vector<std::string>& args,
                  std::string_view envName, std::string_view envValue) {
  const std::string setting = fmt::format("{}={}", envName, envValue);
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(envName) && entry.size() > envName.size() &&
        entry[envName.size()] == '=') {
      continue;
    }
    env.push_back(*e);
  }
  env.push_back(const_cast<char*>(setting.c_str()));
  env.push_back(nullptr);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);

  // What is still buffered would be lost with the old program.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execve(path.c_str(), argv.data(), env.data());
  return Error(fmt::format("exec {}: {}", path, std::strerror(errno)));
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::optional<std::size_t> openFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(lim.rlim_cur);
}

void keepLargeBuffersInHeap() {
#if defined(__GLIBC__)
  // Allocations below 32 MiB (glibc's highest threshold) come from the heap, and up to
  // 64 MiB of free heap is kept rather than given back.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void returnFreeMemory() {
#if defined(__GLIBC__)
  // Free pages anywhere in the heaps, not only at their tops (which the trim threshold
  // above holds on to).
  malloc_trim(0);
#endif
}

}  // namespace portwick::platform
