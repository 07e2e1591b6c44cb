#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <vector>

#include "net/zero_copy.hpp"

namespace portwick::net::zero_copy {

namespace {

// Bytes a pipe holds; a larger pipe means fewer system calls per byte.
constexpr int kPipeSize = 256 * 1024;
// Empty pipes kept for the next burst, per thread. Each costs two descriptors, so the
// number stays small; idle pairs hold none.
constexpr std::size_t kPipesKept = 8;

void closePipe(const Pipe& p) {
  if (p.read >= 0) ::close(p.read);
  if (p.write >= 0) ::close(p.write);
}

class PipeCache {
 public:
  ~PipeCache() {
    for (auto& p : idle_) closePipe(p);
  }
  Pipe take() {
    if (!idle_.empty()) {
      Pipe p = idle_.back();
      idle_.pop_back();
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Pipe{};
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // best effort: the default size works too
    const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    return Pipe{fds[0], fds[1], static_cast<std::size_t>(size > 0 ? size : 4096)};
  }
  void give(const Pipe& p) {
    if (idle_.size() < kPipesKept) {
      idle_.push_back(p);
    } else {
      closePipe(p);
    }
  }

 private:
  std::vector<Pipe> idle_;
};

thread_local PipeCache pipes;

std::size_t result(ssize_t n, boost::system::error_code& ec) {
  if (n >= 0) {
    ec.clear();
    return static_cast<std::size_t>(n);
  }
  ec.assign(errno, boost::system::system_category());
  return 0;
}

}  // namespace

bool available() {
  // There is no MSG_NOSIGNAL for splice: a broken connection would raise SIGPIPE. A handler
  // that the program installed itself is left alone.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
  return true;
}

Pipe take() { return pipes.take(); }
void give(Pipe p) { pipes.give(p); }
void discard(Pipe p) { closePipe(p); }

std::size_t in(Handle socket, const Pipe& p, boost::system::error_code& ec) {
  return result(
      ::splice(socket, nullptr, p.write, nullptr, p.size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK), ec);
}

std::size_t out(const Pipe& p, Handle socket, std::size_t n, boost::system::error_code& ec) {
  return result(::splice(p.read, nullptr, socket, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK),
                ec);
}

}  // namespace portwick::net::zero_copy
