#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_scanner.hpp"
#include "common/result.hpp"
#include "protocol/message.hpp"

namespace portwick::protocol {

// The largest message accepted from a peer: a 256 MiB body once base64-encoded, plus
// 1 MiB for every other field. White space before a message counts towards it too.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxMessageBytes =
    (kMaxBodyBytes + 2) / 3 * 4 + (std::size_t{1} << 20);

// Splits a byte stream into messages, whatever the segment boundaries: bytes go in with
// prepare()/commit() (or feed()), complete messages come out of next(). Work is linear in
// the bytes received. After the first failure every call returns that failure.
class MessageDecoder {
 public:
  // Refuses ("control message exceeds N bytes", TooLarge) a message, or the white space before one,
  // longer than `maxMessageBytes`.
  explicit MessageDecoder(std::size_t maxMessageBytes = kMaxMessageBytes)
      : maxMessageBytes_(maxMessageBytes) {}

  // Room for up to `n` more bytes; commit() how many were written.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);
  // Appends `bytes`.
  void feed(std::string_view bytes);

  // The next message when a complete value is buffered, else nothing (more bytes needed).
  std::optional<Result<Message>> next();
  // The stream has ended: a last top-level value that can end at the stream's end, else
  // the error "EOF" of kind EndOfStream (nothing had begun) or "unexpected EOF" of kind
  // CutShort (a value was cut off).
  Result<Message> finish();

  // Bytes received beyond the last message returned.
  std::string_view buffered() const { return {buf_.get() + start_, end_ - start_}; }
  // Bytes of buffer held now (for tests of memory use).
  std::size_t capacity() const { return capacity_; }
  // Keeps a buffer grown for a large message while large messages follow one another,
  // rather than growing it again for each (its memory goes back after the first small
  // one): for a reader whose peer sends many large messages.
  void keepCapacityForLargeMessages() { keepCapacity_ = true; }
  // The size of the message being received, as far as it has arrived (0 between messages).
  std::size_t receiving() const { return scanner_.started() ? end_ - start_ : 0; }
  // Hands over the buffered bytes and leaves the decoder empty.
  std::string takeBuffered();

 private:
  Result<Message> complete();
  void compact();
  Result<Message> tooLarge();
  // Gives memory back after a large message instead of keeping the peak.
  void shrink();

  // Not a std::string: growing one zero-fills the new room, a cost that large messages feel.
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // first byte not yet returned as part of a message
  std::size_t end_ = 0;    // end of received bytes
  json::Scanner scanner_;
  std::optional<Error> failed_;
  std::size_t maxMessageBytes_;
  std::size_t lastSize_ = 0;  // of the last message returned
  bool keepCapacity_ = false;
};

}  // namespace portwick::protocol
