// The zero-copy pump: socket to pipe to socket with splice(2), so the bytes stay in the
// kernel. A pipe is borrowed for each burst and handed back empty when the source runs dry.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <vector>

#include "net/splice.hpp"

namespace portwick::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bytes a pipe holds; larger pipes mean fewer system calls per byte.
constexpr int kPipeSize = 256 * 1024;
// Empty pipes kept for the next burst, per thread. Each costs two descriptors, so the
// number stays small: idle pairs hold none.
constexpr std::size_t kPipesKept = 8;
// Chunks moved before the pump lets other tasks run.
constexpr int kChunksPerTurn = 16;

struct Pipe {
  int read = -1;
  int write = -1;
  std::size_t size = 0;
};

void closePipe(Pipe& p) {
  if (p.read >= 0) ::close(p.read);
  if (p.write >= 0) ::close(p.write);
  p = Pipe{};
}

class PipePool {
 public:
  ~PipePool() {
    for (auto& p : idle_) closePipe(p);
  }
  // An empty pipe, or none when the system will not make one (out of descriptors).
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
  // Takes back a pipe that holds no bytes.
  void give(Pipe p) {
    if (idle_.size() < kPipesKept) {
      idle_.push_back(p);
    } else {
      closePipe(p);
    }
  }

 private:
  std::vector<Pipe> idle_;
};

thread_local PipePool pipes;

// A pipe for the length of one burst. One that may still hold bytes (the burst ended in
// the middle of a chunk) is closed rather than handed back.
class BorrowedPipe {
 public:
  BorrowedPipe() : pipe_(pipes.take()) {}
  ~BorrowedPipe() {
    if (pipe_.read < 0) return;
    if (pending_ == 0) {
      pipes.give(pipe_);
    } else {
      closePipe(pipe_);
    }
  }
  BorrowedPipe(const BorrowedPipe&) = delete;
  BorrowedPipe& operator=(const BorrowedPipe&) = delete;

  bool valid() const { return pipe_.read >= 0; }
  const Pipe& get() const { return pipe_; }
  std::size_t& pending() { return pending_; }

 private:
  Pipe pipe_;
  std::size_t pending_ = 0;  // bytes in the pipe
};

// Splicing into a socket whose peer has gone raises SIGPIPE (there is no MSG_NOSIGNAL for
// splice): a broken connection must be a failed write, not the end of the process. A
// handler that the program installed itself is left alone.
void ignoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace

asio::awaitable<PumpEnd> pump(tcp::socket& from, tcp::socket& to) {
  ignoreBrokenPipeSignal();
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  bool spliced = false;  // whether this system has spliced from `from` yet
  for (;;) {
    auto [waited] =
        co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return PumpEnd::readFailed;
    BorrowedPipe pipe;
    if (!pipe.valid()) co_return co_await copyPump(from, to);
    for (int chunk = 1;; ++chunk) {
      if (chunk % kChunksPerTurn == 0) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.get().write, nullptr,
                                 pipe.get().size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return PumpEnd::endOfStream;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;  // the source ran dry: hand the pipe back and wait
        // A socket that cannot be spliced (the system refuses it) is copied instead.
        if (!spliced && (errno == EINVAL || errno == ENOSYS)) co_return co_await copyPump(from, to);
        co_return PumpEnd::readFailed;
      }
      spliced = true;
      pipe.pending() = static_cast<std::size_t>(n);
      while (pipe.pending() > 0) {
        const ssize_t m = ::splice(pipe.get().read, nullptr, to.native_handle(), nullptr,
                                   pipe.pending(), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          pipe.pending() -= static_cast<std::size_t>(m);
        } else if (m < 0 && errno == EINTR) {
          continue;
        } else if (m < 0 && errno == EAGAIN) {
          auto [writable] =
              co_await to.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
          if (writable) co_return PumpEnd::writeFailed;
        } else {
          co_return PumpEnd::writeFailed;
        }
      }
    }
  }
}

}  // namespace portwick::net
