#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/counter.hpp"
#include "net/zero_copy.hpp"

namespace portwick::net {

// How one direction of a spliced pair ended.
enum class PumpEnd {
  EndOfStream,  // the source reported end of stream; every byte read was written
  ReadFailed,   // reading the source failed, or the source was closed under the pump
  WriteFailed,  // writing the destination failed, or it was closed under the pump
};

// Counts the bytes that a pump has written: its own sum and, when set, a total that
// several pumps of one thread add to (and any thread may read).
struct ByteTally {
  std::uint64_t bytes = 0;
  Counter* total = nullptr;
  void add(std::size_t n) {
    bytes += n;
    if (total != nullptr) *total += n;
  }
};

// The state of one pump between two waits. Bytes are staged in a pipe (zero copy) or a
// buffer that is borrowed when the source becomes readable and handed back when it runs
// dry, so an idle pump holds neither. Messages are copied (one receive, one send); a read
// that fills the buffer moves the rest through the pipe, and so does the next wake of a
// pump whose last one moved more than a message.
class PumpEngine {
 public:
  enum class Next { WaitRead, WaitWrite, Yield, Done };

  // Bytes written count in `tally` when given.
  PumpEngine(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to, bool zeroCopy,
             ByteTally* tally = nullptr);
  PumpEngine(PumpEngine&& other) noexcept;
  PumpEngine& operator=(PumpEngine&&) = delete;
  ~PumpEngine();

  // Moves what it can after a wait (or at the start) and says what to wait for next.
  Next step(const boost::system::error_code& waited);
  PumpEnd end() const { return end_; }
  boost::asio::ip::tcp::socket& from() { return *from_; }
  boost::asio::ip::tcp::socket& to() { return *to_; }

 private:
  Next finish(PumpEnd end);
  // Goes back to waiting for the source once it has given all it had.
  Next waitForMore();
  void borrow(bool pipe);
  void handBack();
  std::size_t fill(boost::system::error_code& ec);
  std::size_t drain(boost::system::error_code& ec);

  boost::asio::ip::tcp::socket* from_;
  boost::asio::ip::tcp::socket* to_;
  ByteTally* tally_;
  zero_copy::Pipe pipe_;
  std::unique_ptr<char[]> buffer_;
  std::size_t offset_ = 0;     // of the staged bytes in buffer_
  std::size_t staged_ = 0;     // bytes read and not yet written
  std::size_t wakeBytes_ = 0;  // moved since the last wait for the source
  int chunks_ = 0;             // moved since the pump last let others run
  bool zeroCopy_;
  bool started_ = false;
  bool spliced_ = false;  // a splice from the source has worked
  bool waitingWrite_ = false;
  bool bulk_ = false;     // the last wake moved more than a message: start with the pipe
  bool drained_ = false;  // the last copy took less than it asked for: the source was empty
  bool toPipe_ = false;   // the last copy filled the buffer: on through the pipe
  PumpEnd end_ = PumpEnd::ReadFailed;
};

// Copies bytes from `from` to `to` as they arrive, with no framing, until one of the ends
// above, which completes the operation (signature void(PumpEnd)). An idle pump is one
// pending readiness wait: no buffer, no pipe, no coroutine frame. With `zeroCopy` and a
// system that has it (Linux splice(2)) the bytes move through a pipe and never enter this
// process; otherwise they are copied through a buffer. Both sockets are put in non-blocking
// mode. Closing either socket, or cancelling, ends the pump. Nothing is shut down or closed.
// The bytes written are added to `tally` as they go, when one is given (it must outlive the
// pump).
template <class Token>
auto asyncPump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to, Token&& token,
               bool zeroCopy = true, ByteTally* tally = nullptr) {
  return boost::asio::async_compose<Token, void(PumpEnd)>(
      [engine = PumpEngine(from, to, zeroCopy, tally)](
          auto& self, const boost::system::error_code& waited = {}) mutable {
        using Next = PumpEngine::Next;
        using Socket = boost::asio::ip::tcp::socket;
        switch (engine.step(waited)) {
          case Next::WaitRead:
            engine.from().async_wait(Socket::wait_read, std::move(self));
            return;
          case Next::WaitWrite:
            engine.to().async_wait(Socket::wait_write, std::move(self));
            return;
          case Next::Yield:
            boost::asio::post(engine.from().get_executor(), std::move(self));
            return;
          case Next::Done:
            self.complete(engine.end());
            return;
        }
      },
      // No I/O object here: the pending wait already keeps the socket's executor busy, and
      // a second copy of it would cost every idle pump its size.
      token);
}

}  // namespace portwick::net
