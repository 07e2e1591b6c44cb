#include "net/splice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

namespace portwick::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kCopyBufferSize = 64 * 1024;
// Buffers kept for the next burst, per thread: enough for a few busy directions at once
// without making idle pairs pay for any.
constexpr std::size_t kBuffersKept = 8;

class BufferPool {
 public:
  std::unique_ptr<char[]> take() {
    if (idle_.empty()) return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    auto b = std::move(idle_.back());
    idle_.pop_back();
    return b;
  }
  void give(std::unique_ptr<char[]> b) {
    if (idle_.size() < kBuffersKept) idle_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<char[]>> idle_;
};

thread_local BufferPool buffers;

// A copy buffer for the length of one burst.
class BorrowedBuffer {
 public:
  BorrowedBuffer() : buf_(buffers.take()) {}
  ~BorrowedBuffer() { buffers.give(std::move(buf_)); }
  BorrowedBuffer(const BorrowedBuffer&) = delete;
  BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;
  char* data() { return buf_.get(); }

 private:
  std::unique_ptr<char[]> buf_;
};

}  // namespace

asio::awaitable<PumpEnd> copyPump(tcp::socket& from, tcp::socket& to) {
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  for (;;) {
    auto [waited] =
        co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return PumpEnd::readFailed;
    BorrowedBuffer buf;
    for (;;) {
      const std::size_t n = from.read_some(asio::buffer(buf.data(), kCopyBufferSize), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::interrupted) continue;
      if (ec == asio::error::eof) co_return PumpEnd::endOfStream;
      if (ec) co_return PumpEnd::readFailed;
      // The write's completion is posted, so a busy direction still lets others run.
      auto [written, count] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                         asio::as_tuple(asio::use_awaitable));
      (void)count;
      if (written) co_return PumpEnd::writeFailed;
    }
  }
}

}  // namespace portwick::net
