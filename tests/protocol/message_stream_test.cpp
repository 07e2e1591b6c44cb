/*
 * Checks that JSON messages come intact out of a byte stream, first from the decoder alone and
 * then through a writer and a reader joined by a socket. Bytes are fed to the decoder in pieces,
 * and next() gives nothing while a message is incomplete, a message once it is whole, or an error.
 * The caller decides when to stop asking, and takeBuffered() then hands over the bytes read past
 * the last message. The socket tests start coroutines on one io_context and look at the shared
 * locals only after run() has returned.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "protocol/message_codec.hpp"
#include "protocol/message_decoder.hpp"
#include "protocol/message_io.hpp"
#include "protocol/message_types.hpp"
#include "support/test_support.hpp"

namespace portwick::protocol {
namespace {

namespace asio = boost::asio;

// Decodes `count` messages from `stream` fed in pieces of `step` bytes; what follows them is
// left in `tail`.
std::vector<std::string> typesOf(std::string_view stream, std::size_t step, std::size_t count,
                                 std::string* tail) {
  MessageDecoder d;
  std::vector<std::string> types;
  for (const auto& piece : test::chunks(stream, step)) {
    d.feed(piece);
    // Stops asking once `count` messages are out, because the bytes behind them need not be JSON
    // and next() would try to decode them. Later pieces are still fed, so they end up in the tail.
    while (types.size() < count) {
      auto m = d.next();
      if (!m) break;
      EXPECT_TRUE(*m) << m->error().text();
      // A failed decode returns early and leaves `tail` untouched.
      if (!*m) return types;
      types.push_back((*m)->Type);
    }
  }
  if (tail) *tail = d.takeBuffered();
  return types;
}

TEST(MessageDecoderTest, SegmentBoundariesDoNotMatter) {
  const std::string stream = R"({"type":"a"})"
                             "\n"
                             R"({"type":"b","body":"aGVsbG8="}{"type":"c"} )"
                             "\n\n"
                             R"(null{"type":"d"})"
                             "raw bytes after the handshake";
  // Step 1 cuts inside each token, step 5 splits the first message into `{"typ`, `e":"a` and `"}`,
  // and 4096 delivers the whole stream at once. The bare null counts as a message with an empty
  // type, hence five results.
  for (std::size_t step : {1u, 2u, 5u, 13u, 4096u}) {
    std::string tail;
    EXPECT_EQ(typesOf(stream, step, 5, &tail), (std::vector<std::string>{"a", "b", "c", "", "d"}))
        << "step " << step;
    EXPECT_EQ(tail, "raw bytes after the handshake") << "step " << step;
  }
}

TEST(MessageDecoderTest, MessagesBeyondTheBoundAreRefused) {
  constexpr std::size_t kLimit = 1000;
  const std::string pad(kLimit, ' ');
  struct Case {
    std::string name;
    std::string stream;
    bool refused;
  };
  // The text around the padding takes 9 + 2 bytes, so 9 + 989 + 2 gives exactly 1000. The last
  // case below drops the closing two bytes and adds three, which makes 1001.
  const std::string exact = R"({"type":")" + std::string(kLimit - 11, 's') + R"("})";
  // The long string, the long key and the endless white space never complete a value, so the
  // refusal has to come from the bytes buffered so far and not from a finished message.
  const Case cases[] = {
      {"a message of exactly the bound", exact + "\n", false},
      {"a long string", R"({"type":"x","error":")" + std::string(kLimit, 'e'), true},
      {"a long key", R"({")" + std::string(kLimit, 'k'), true},
      {"white space before a message", pad + pad + "{}", true},
      {"white space that never ends", pad + pad, true},
      {"a deep but short value", R"({"a":[[[[[[]]]]]]})", false},
      {"a complete message one byte too long", exact.substr(0, exact.size() - 2) + "s\"}", true},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {7u, 4096u}) {
      MessageDecoder d(kLimit);
      std::optional<Result<Message>> last;
      for (const auto& piece : test::chunks(c.stream, step)) {
        d.feed(piece);
        // One call for a piece is enough, since no stream here holds more than one message. The
        // loop ends at the first error, which keeps it in `last`.
        if ((last = d.next()) && !*last) break;
      }
      // An empty `last` (still waiting for bytes) and a decoded message both count as not refused.
      const bool refused = last && !*last;
      EXPECT_EQ(refused, c.refused) << c.name << ", step " << step;
      if (refused) {
        EXPECT_EQ(last->error().text(), "control message exceeds 1000 bytes") << c.name;
      }
    }
  }
  // 256 MiB is 268435456 bytes; base64 turns each started group of 3 into 4 characters, so
  // 89478486 groups make 357913944.
  EXPECT_EQ(kMaxMessageBytes, 357913944u + 1048576u);  // 256 MiB base64-encoded, plus 1 MiB
}

TEST(MessageDecoderTest, GivesMemoryBackAfterALargeMessage) {
  Message big;
  big.Type = msg::kHTTPResponse;
  big.Body = std::string(16 << 20, 'x');
  const std::string wire = encodeMessage(big);
  MessageDecoder d;
  for (const auto& piece : test::chunks(wire, 1 << 20)) d.feed(piece);
  // Fed before the large message is taken out, so these bytes sit behind it in the buffer and must
  // survive when that buffer is given up.
  d.feed(R"({"type":"after"})");
  auto m = d.next();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Body.size(), big.Body.size());
  EXPECT_LE(d.capacity(), std::size_t{64} << 10) << "the large buffer should be gone";
  auto after = d.next();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->Type, "after");
}

TEST(MessageDecoderTest, KeepsItsBufferWhileLargeMessagesFollowOneAnother) {
  // A reader told to keep it: the buffer grown for one large message serves the next, stays
  // below the size that the allocator maps afresh, and goes after the first small message.
  Message big;
  big.Type = msg::kHTTPResponse;
  big.Body = std::string(16 << 20, 'x');
  const std::string wire = encodeMessage(big);
  MessageDecoder d;
  d.keepCapacityForLargeMessages();
  std::size_t grown = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& piece : test::chunks(wire, 1 << 20)) d.feed(piece);
    auto m = d.next();
    ASSERT_TRUE(m && *m) << round;
    EXPECT_EQ((*m)->Body.size(), big.Body.size());
    // Sampled after next() has returned the message, so it also shows that the capacity was not
    // released then. Round 1 is the one that compares against an earlier value.
    if (round == 0) grown = d.capacity();
    EXPECT_EQ(d.capacity(), grown) << "round " << round << ": the buffer was grown again";
  }
  // The 16 MiB body is 22369624 bytes in base64, so a capacity rounded up to the next power of two
  // would be 32 MiB and fail this strict bound.
  EXPECT_LT(grown, std::size_t{32} << 20);
  d.feed(R"({"type":"after"})");
  auto after = d.next();
  ASSERT_TRUE(after && *after);
  EXPECT_LE(d.capacity(), std::size_t{64} << 10) << "the large buffer should be gone";
}

// The body alone is 4 MiB in base64, so over a thousand calls to next() find the message
// incomplete before one returns it. The inner loop runs until next() has nothing, which would
// expose a message returned twice.
TEST(MessageDecoderTest, LargeMessageInSmallPieces) {
  Message big;
  big.Type = msg::kHTTPResponse;
  big.Body = std::string(3 << 20, 'x');
  const std::string wire = encodeMessage(big);
  MessageDecoder d;
  std::size_t returned = 0;
  for (const auto& piece : test::chunks(wire, 4096)) {
    d.feed(piece);
    while (auto m = d.next()) {
      ASSERT_TRUE(*m);
      EXPECT_EQ((*m)->Body.size(), big.Body.size());
      ++returned;
    }
  }
  EXPECT_EQ(returned, 1u);
}

TEST(MessageDecoderTest, EndOfStream) {
  struct Case {
    std::string bytes, error;
  };
  // White space alone is a clean end, while an open object is a truncated one. The number 7 could
  // still gain digits, so next() holds it back and finish() settles that it is complete and of the
  // wrong kind.
  const Case cases[] = {
      {"", "EOF"},
      {" \n ", "EOF"},
      {R"({"type":"regis)", "unexpected EOF"},
      {R"({"type":"x",)", "unexpected EOF"},
      {"7", "json: cannot unmarshal number into a message"},
  };
  for (const auto& c : cases) {
    MessageDecoder d;
    d.feed(c.bytes);
    EXPECT_FALSE(d.next().has_value()) << c.bytes;
    auto end = d.finish();
    ASSERT_FALSE(end) << c.bytes;
    EXPECT_EQ(end.error().text(), c.error) << c.bytes;
  }
}

TEST(MessageDecoderTest, FirstFailureSticks) {
  MessageDecoder d;
  d.feed(R"({"type":"ok"}{"listen_port":"x"}{"type":"never"})");
  auto first = d.next();
  ASSERT_TRUE(first && *first);
  auto second = d.next();
  ASSERT_TRUE(second && !*second);
  // The bytes of a valid third message are already buffered; the decoder must repeat its error
  // instead of resuming behind the bad message.
  auto third = d.next();
  ASSERT_TRUE(third && !*third);
  EXPECT_EQ(third->error().text(), second->error().text());
}

// A connected pair of TCP sockets on the loopback interface: real sockets, on every
// system.
struct SocketPair {
  // Declared before the sockets, which are built on it and must be destroyed first.
  asio::io_context io;
  asio::ip::tcp::socket a{io}, b{io};
  SocketPair() {
    // Port 0 lets the system pick a free port, which local_endpoint() then reports. The blocking
    // connect can finish before accept() because the listening socket queues the connection, so
    // one thread is enough.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
  }
};

TEST(MessageIoTest, WriterAndReaderOverASocket) {
  SocketPair p;
  MessageWriter writer(p.a);
  MessageReader reader(p.b);
  std::vector<Message> got;
  std::optional<Error> readEnd;
  Message m1;
  m1.Type = msg::kUDPData;
  m1.Data = std::string(100000, '\x01');
  Message m2;
  m2.Type = msg::kTCPAttach;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await writer.write(m1));
        EXPECT_TRUE(co_await writer.write(m2));
        // Raw bytes that follow a message stay with the reader for the caller.
        co_await asio::async_write(p.a, asio::buffer(std::string_view("raw")), asio::use_awaitable);
        // Ends the stream, so the final read_some() in this test cannot block when the reader has
        // already taken all the bytes.
        p.a.shutdown(asio::socket_base::shutdown_send);
      },
      asio::detached);
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto m = co_await reader.read();
          if (!m) {
            readEnd = m.error();
            break;
          }
          got.push_back(*m);
          // A third read would take the raw bytes for a message and fail.
          if (got.size() == 2) break;
        }
      },
      asio::detached);
  p.io.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], m1);
  EXPECT_EQ(got[1], m2);
  EXPECT_FALSE(readEnd);
  std::string rest = reader.takeBuffered();
  char more[16];
  boost::system::error_code ec;
  // The raw bytes may be in the reader's buffer, still in the socket, or split between them, so
  // both are joined. If nothing is left in the socket, the read adds 0 bytes and puts the end of
  // stream in `ec` instead of throwing.
  rest.append(more, p.b.read_some(asio::buffer(more), ec));
  EXPECT_EQ(rest, "\nraw");  // the line feed after the value is the caller's to consume
}

TEST(MessageIoTest, ReaderReportsCleanAndTruncatedEnds) {
  for (const auto& [sent, want] :
       std::vector<std::pair<std::string, std::string>>{{"", "EOF"},
                                                        {R"({"type":"x")", "unexpected EOF"},
                                                        {"{]",
                                                         "invalid character ']' "
                                                         "looking for beginning of "
                                                         "object key string"}}) {
    SocketPair p;
    asio::write(p.a, asio::buffer(sent));
    // The peer still receives the bytes written before the close, then the end of the stream. The
    // malformed third input must report its syntax error and not the end that follows.
    p.a.close();
    MessageReader reader(p.b);
    std::optional<Result<Message>> got;
    asio::co_spawn(
        p.io, [&]() -> asio::awaitable<void> { got = co_await reader.read(); }, asio::detached);
    p.io.run();
    ASSERT_TRUE(got && !*got) << sent;
    EXPECT_EQ(got->error().text(), want) << sent;
  }
}

TEST(MessageIoTest, WriterKeepsItsFirstFailure) {
  SocketPair p;
  p.b.close();
  MessageWriter writer(p.a);
  std::vector<Result<void>> results;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        Message m;
        m.Type = "x";
        m.Data = std::string(64 << 10, 'd');
        // TCP may take a write or two before the peer's reset arrives; then every write
        // fails, the later ones with the first failure.
        for (int i = 0; i < 1000 && (results.empty() || results.back()); ++i) {
          results.push_back(co_await writer.write(m));
        }
        // One more write after the loop's first failure, so the last two results are that failure
        // and its repeat. If no write had failed, the second to last would be a success and the
        // check below would say so.
        results.push_back(co_await writer.write(m));
      },
      asio::detached);
  p.io.run();
  ASSERT_GE(results.size(), 2u);
  const auto& first = results[results.size() - 2];
  ASSERT_FALSE(first) << "writes to a closed peer kept succeeding";
  ASSERT_FALSE(results.back());
  EXPECT_EQ(results.back().error().text(), first.error().text());
}

}  // namespace
}  // namespace portwick::protocol
