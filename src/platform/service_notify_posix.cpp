#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/service_notify.hpp"

namespace portwick::platform {

ServiceNotifier ServiceNotifier::fromEnvironment() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return ServiceNotifier(path != nullptr ? path : "");
}

Result<void> ServiceNotifier::notify(std::string_view state) const {
  if (path_.empty()) return {};
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // "@name" is in the abstract namespace: a leading zero byte, the name, no terminator.
  const bool abstract = path_[0] == '@';
  if ((!abstract && path_[0] != '/') || path_.size() >= sizeof to.sun_path) {
    return fail(fmt::format("NOTIFY_SOCKET {}: not a socket path this program can use", path_));
  }
  std::memcpy(to.sun_path, path_.data(), path_.size());
  if (abstract) to.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("NOTIFY_SOCKET: socket: {}", std::strerror(errno)));
  // Never waits: a service manager that does not read its socket must not hold up the
  // tunnels, whose event loop sends this.
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&to), length);
  } while (sent < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (sent < 0) return fail(fmt::format("NOTIFY_SOCKET {}: {}", path_, std::strerror(err)));
  return {};
}

std::vector<int> stopSignals() { return {SIGINT, SIGTERM}; }

std::optional<int> reloadSignal() { return SIGHUP; }

void endBySignal(int signo) {
  std::signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signo);
  std::_Exit(128 + signo);  // a signal whose default is not to end the process
}

}  // namespace portwick::platform
