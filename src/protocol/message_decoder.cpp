#include "protocol/message_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "protocol/message_codec.hpp"

namespace portwick::protocol {

namespace {

// A buffer up to this size is kept for the next messages; a larger one, grown for a large
// message, is given back once that message has been decoded.
constexpr std::size_t kKeptCapacity = std::size_t{4} << 20;
// What a buffer that gave its memory back starts with again.
constexpr std::size_t kInitialCapacity = 64 << 10;
// Allocations this large are mapped afresh by the allocator (glibc's highest threshold), every
// page faulted in as it is first touched: growth stops short of it while that suffices.
constexpr std::size_t kMapped = std::size_t{32} << 20;

}  // namespace

void MessageDecoder::compact() {
  // Scanner positions are relative to start_, so moving the pending bytes to the front is
  // always safe; do it only when that frees at least half the buffer, so each byte moves
  // O(1) times on average.
  if (start_ == 0 || start_ < capacity_ / 2) return;
  std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

std::span<char> MessageDecoder::prepare(std::size_t n) {
  compact();
  if (capacity_ < end_ + n) {
    std::size_t grown = std::max(end_ + n, capacity_ * 2);
    if (grown >= kMapped && end_ + n < kMapped - 4096) grown = kMapped - 4096;
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (end_ > start_) std::memcpy(bigger.get() + start_, buf_.get() + start_, end_ - start_);
    buf_ = std::move(bigger);
    capacity_ = grown;
  }
  return {buf_.get() + end_, n};
}

void MessageDecoder::commit(std::size_t n) { end_ = std::min(capacity_, end_ + n); }

void MessageDecoder::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void MessageDecoder::shrink() {
  const std::size_t pending = end_ - start_;
  if (capacity_ <= kKeptCapacity || pending > kKeptCapacity / 2) return;
  if (keepCapacity_ && lastSize_ > kKeptCapacity / 2) return;
  const std::size_t size = std::max(pending, kInitialCapacity);
  auto smaller = std::make_unique_for_overwrite<char[]>(size);
  if (pending > 0) std::memcpy(smaller.get(), buf_.get() + start_, pending);
  buf_ = std::move(smaller);
  capacity_ = size;
  start_ = 0;
  end_ = pending;
}

Result<Message> MessageDecoder::tooLarge() {
  failed_ = Error(fmt::format("control message exceeds {} bytes", maxMessageBytes_),
                  Error::Kind::TooLarge);
  buf_.reset();  // nothing of it is needed any more
  capacity_ = start_ = end_ = 0;
  return fail(*failed_);
}

Result<Message> MessageDecoder::complete() {
  if (scanner_.end() > maxMessageBytes_) return tooLarge();
  const std::string_view pending = buffered();
  const std::string_view value =
      pending.substr(scanner_.begin(), scanner_.end() - scanner_.begin());
  start_ += scanner_.end();
  lastSize_ = scanner_.end();
  scanner_.reset();
  auto m = decodeMessage(value);
  if (!m) failed_ = m.error();
  shrink();
  return m;
}

std::optional<Result<Message>> MessageDecoder::next() {
  if (failed_) return Result<Message>(fail(*failed_));
  switch (scanner_.scan(buffered())) {
    case json::Scanner::Status::NeedMore:
      if (end_ - start_ > maxMessageBytes_) return tooLarge();
      return std::nullopt;
    case json::Scanner::Status::Complete:
      return complete();
    case json::Scanner::Status::Failed:
      failed_ = Error(scanner_.error(), scanner_.errorKind());
      return Result<Message>(fail(*failed_));
  }
  return std::nullopt;
}

Result<Message> MessageDecoder::finish() {
  if (failed_) return fail(*failed_);
  switch (scanner_.finish(buffered())) {
    case json::Scanner::Status::Complete:
      return complete();
    case json::Scanner::Status::NeedMore:
    case json::Scanner::Status::Failed:
      break;
  }
  failed_ = Error(scanner_.error(), scanner_.errorKind());
  return fail(*failed_);
}

std::string MessageDecoder::takeBuffered() {
  std::string out(buffered());
  start_ = end_ = 0;
  scanner_.reset();
  return out;
}

}  // namespace portwick::protocol
