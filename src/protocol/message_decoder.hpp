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

// Splits a byte stream into messages, whatever the segment boundaries: bytes go in with
// prepare()/commit() (or feed()), complete messages come out of next(). Work is linear in
// the bytes received. After the first failure every call returns that failure.
class MessageDecoder {
 public:
  // Room for up to `n` more bytes; commit() how many were written.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);
  // Appends `bytes`.
  void feed(std::string_view bytes);

  // The next message when a complete value is buffered, else nothing (more bytes needed).
  std::optional<Result<Message>> next();
  // The stream has ended: a last top-level value that can end at the stream's end, else
  // the error "EOF" (nothing had begun) or "unexpected EOF" (a value was cut off).
  Result<Message> finish();

  // Bytes received beyond the last message returned.
  std::string_view buffered() const { return {buf_.get() + start_, end_ - start_}; }
  // Hands over the buffered bytes and leaves the decoder empty.
  std::string takeBuffered();

 private:
  Result<Message> complete();
  void compact();

  // Not a std::string: growing one zero-fills the new room, a cost that large messages feel.
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // first byte not yet returned as part of a message
  std::size_t end_ = 0;    // end of received bytes
  json::Scanner scanner_;
  std::optional<Error> failed_;
};

}  // namespace portwick::protocol
