#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "protocol/message.hpp"
#include "protocol/message_codec.hpp"
#include "protocol/message_decoder.hpp"

namespace portwick::protocol {

// Bytes asked of the connection per read.
inline constexpr std::size_t kReadBufferSize = 4096;
// While a large value is arriving, each read asks for as much again as is already
// buffered, up to this: a 1 MiB body then takes a few dozen reads rather than hundreds.
inline constexpr std::size_t kLargeReadSize = std::size_t{1} << 20;

// Reads messages from one connection (any Asio stream: a TCP socket, a local socket).
template <class Stream>
class MessageReader {
 public:
  explicit MessageReader(Stream& stream, std::size_t maxMessageBytes = kMaxMessageBytes)
      : stream_(stream), decoder_(maxMessageBytes) {}

  // The next message; "EOF" (EndOfStream) when the peer closed before a value began,
  // "unexpected EOF" (CutShort) when it closed inside one, the JSON or socket error otherwise.
  boost::asio::awaitable<Result<Message>> read() {
    namespace asio = boost::asio;
    for (;;) {
      if (auto m = decoder_.next()) co_return std::move(*m);
      const std::size_t pending = decoder_.buffered().size();
      auto room = decoder_.prepare(std::clamp(pending, kReadBufferSize, kLargeReadSize));
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                      asio::as_tuple(asio::use_awaitable));
      decoder_.commit(n);
      if (ec == asio::error::eof) co_return decoder_.finish();
      if (ec) {
        if (n > 0) continue;  // decode what arrived; the error shows on the next read
        co_return fail(Error(ec.message()));
      }
    }
  }

  // Bytes read from the connection beyond the last message returned.
  std::string takeBuffered() { return decoder_.takeBuffered(); }

 private:
  Stream& stream_;
  MessageDecoder decoder_;
};

// Writes messages to one connection, each serialised whole and handed over in one write.
// Not for two tasks at once. After a write fails, every later write returns that failure
// at once and sends nothing.
template <class Stream>
class MessageWriter {
 public:
  explicit MessageWriter(Stream& stream) : stream_(stream) {}

  boost::asio::awaitable<Result<void>> write(const Message& m) {
    namespace asio = boost::asio;
    if (failed_) co_return fail(*failed_);
    std::string wire = encodeMessage(m);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(wire),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      failed_ = Error(ec.message());
      co_return fail(*failed_);
    }
    co_return Result<void>{};
  }

  // The failure that this writer keeps, if any.
  const std::optional<Error>& failure() const { return failed_; }

 private:
  Stream& stream_;
  std::optional<Error> failed_;
};

}  // namespace portwick::protocol
