#include "net/pump.hpp"

#include <boost/asio/error.hpp>
#include <utility>
#include <vector>

#include "common/would_wait.hpp"

namespace portwick::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// A wake that moves less than this carried a message (a request, an answer): the next one
// starts with a copy, one receive and one send. More is a stream: the next wake starts
// with the pipe.
constexpr std::size_t kMessageSize = 16 * 1024;
// Buffers kept for the next burst, per thread: enough for a few busy directions at once
// without making idle pairs pay for any.
constexpr std::size_t kBuffersKept = 8;
// Chunks a pump moves before it lets other tasks run.
constexpr int kChunksPerTurn = 16;

class BufferCache {
 public:
  std::unique_ptr<char[]> take() {
    // Left uninitialised: fill writes the bytes before drain reads them.
    if (idle_.empty()) return std::make_unique_for_overwrite<char[]>(kBufferSize);
    auto b = std::move(idle_.back());
    idle_.pop_back();
    return b;
  }
  void give(std::unique_ptr<char[]> b) {
    // When the cache is full, `b` is freed on return.
    if (idle_.size() < kBuffersKept) idle_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<char[]>> idle_;
};

thread_local BufferCache buffers;

}  // namespace

// Keeps pointers only: both sockets, and the tally unless it is null, must outlive the engine.
PumpEngine::PumpEngine(tcp::socket& from, tcp::socket& to, bool zeroCopy, ByteTally* tally)
    : from_(&from), to_(&to), tally_(tally), zeroCopy_(zeroCopy) {}

PumpEngine::PumpEngine(PumpEngine&& other) noexcept
    : from_(other.from_),
      to_(other.to_),
      tally_(other.tally_),
      pipe_(std::exchange(other.pipe_, zero_copy::Pipe{})),
      buffer_(std::move(other.buffer_)),
      offset_(other.offset_),
      staged_(std::exchange(other.staged_, 0)),
      wakeBytes_(other.wakeBytes_),
      chunks_(other.chunks_),
      zeroCopy_(other.zeroCopy_),
      started_(other.started_),
      spliced_(other.spliced_),
      waitingWrite_(other.waitingWrite_),
      bulk_(other.bulk_),
      drained_(other.drained_),
      toPipe_(other.toPipe_),
      end_(other.end_) {}

PumpEngine::~PumpEngine() { handBack(); }

void PumpEngine::borrow(bool pipe) {
  if (pipe && zeroCopy_) {
    pipe_ = zero_copy::take();
    if (pipe_.valid()) return;
  }
  buffer_ = buffers.take();
  offset_ = 0;
}

void PumpEngine::handBack() {
  if (pipe_.valid()) {
    // A pipe with staged bytes still holds them; reused, it would deliver them to another
    // connection. A buffer needs no such care, as fill overwrites it.
    if (staged_ == 0) {
      zero_copy::give(pipe_);
    } else {
      zero_copy::discard(pipe_);
    }
    pipe_ = zero_copy::Pipe{};
  }
  if (buffer_) buffers.give(std::move(buffer_));
  staged_ = 0;
}

std::size_t PumpEngine::fill(boost::system::error_code& ec) {
  if (pipe_.valid()) return zero_copy::in(from_->native_handle(), pipe_, ec);
  offset_ = 0;
  return from_->read_some(asio::buffer(buffer_.get(), kBufferSize), ec);
}

std::size_t PumpEngine::drain(boost::system::error_code& ec) {
  if (pipe_.valid()) return zero_copy::out(pipe_, to_->native_handle(), staged_, ec);
  const std::size_t n = to_->write_some(asio::buffer(buffer_.get() + offset_, staged_), ec);
  // After a partial write, say 400 of 1000 bytes, offset_ is 400 and step lowers staged_ to 600,
  // so the next call sends the rest.
  offset_ += n;
  return n;
}

PumpEngine::Next PumpEngine::finish(PumpEnd end) {
  handBack();
  end_ = end;
  return Next::Done;
}

PumpEngine::Next PumpEngine::waitForMore() {
  handBack();  // an idle pump holds nothing
  bulk_ = wakeBytes_ >= kMessageSize;
  wakeBytes_ = 0;
  chunks_ = 0;
  drained_ = toPipe_ = false;
  return Next::WaitRead;
}

PumpEngine::Next PumpEngine::step(const boost::system::error_code& waited) {
  if (!started_) {
    started_ = true;
    boost::system::error_code ignored;
    from_->non_blocking(true, ignored);
    to_->non_blocking(true, ignored);
    if (zeroCopy_) zeroCopy_ = zero_copy::available();
    return Next::WaitRead;  // nothing is borrowed before there is something to move
  }
  if (waited) return finish(waitingWrite_ ? PumpEnd::WriteFailed : PumpEnd::ReadFailed);
  waitingWrite_ = false;
  for (;;) {
    boost::system::error_code ec;
    if (staged_ > 0) {
      const std::size_t n = drain(ec);
      if (!ec) {
        staged_ -= n;
        if (tally_ != nullptr) tally_->add(n);
      } else if (wouldWait(ec)) {
        waitingWrite_ = true;
        return Next::WaitWrite;
      } else if (ec != asio::error::interrupted) {
        return finish(PumpEnd::WriteFailed);
      }
      continue;
    }
    // A copy that took less than it asked for emptied the source: rather than a read that
    // would only say so, wait. The wait re-arms the source's readiness, so whatever came in
    // meanwhile (its end included) wakes the pump at once. (A splice stops short also when
    // the pipe has no room for more pieces, and in a stream the next one mostly finds more:
    // there the pump asks until the source says it is empty.)
    if (drained_) return waitForMore();
    if (chunks_ == kChunksPerTurn) {
      chunks_ = 0;
      return Next::Yield;  // keeps what it borrowed: bytes are flowing
    }
    if (toPipe_) {
      handBack();
      toPipe_ = false;
      borrow(true);
    }
    if (!pipe_.valid() && !buffer_) borrow(bulk_);
    const std::size_t n = fill(ec);
    if (!ec && n > 0) {
      staged_ = n;
      ++chunks_;
      wakeBytes_ += n;
      spliced_ = spliced_ || pipe_.valid();
      drained_ = buffer_ && n < kBufferSize;
      toPipe_ = buffer_ && n == kBufferSize && zeroCopy_;
    } else if (!ec || ec == asio::error::eof) {
      return finish(PumpEnd::EndOfStream);
    } else if (wouldWait(ec)) {
      return waitForMore();
    } else if (pipe_.valid() && !spliced_ && ec == asio::error::invalid_argument) {
      // This source cannot be spliced: copy it instead.
      handBack();
      zeroCopy_ = false;
    } else if (ec != asio::error::interrupted) {
      return finish(PumpEnd::ReadFailed);
    }
  }
}

}  // namespace portwick::net
