// Both paths of the pump (zero-copy where the system has it, and the buffered copy) on
// real loopback connections.
#include "net/pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "common/tasks.hpp"
#include "support/run_until.hpp"

namespace portwick::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Path {
  const char* name;
  bool zeroCopy;
};

void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

class PumpTest : public ::testing::TestWithParam<Path> {
 protected:
  // A connected loopback pair: {one end, the other end}.
  std::pair<tcp::socket, tcp::socket> connectedPair() {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(io_), b(io_);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    return {std::move(a), std::move(b)};
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return test::runUntil(io_, done, limit);
  }

  // Runs the pump under test from `from` to `to`; its end lands in `end`.
  void startPump(tcp::socket& from, tcp::socket& to, std::optional<PumpEnd>& end) {
    asyncPump(
        from, to, [&end](PumpEnd e) { end = e; }, GetParam().zeroCopy);
  }

  asio::io_context io_;
};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_P(PumpTest, CarriesEveryByteThenReportsEndOfStream) {
  auto [sender, in] = connectedPair();
  auto [out, receiver] = connectedPair();
  std::optional<PumpEnd> end;
  startPump(in, out, end);

  const std::string bytes = pattern(8 * 1024 * 1024 + 7);
  std::string got;
  bool receivedAll = false;
  spawnTask(io_.get_executor(), [&]() -> asio::awaitable<void> {
    co_await asio::async_write(sender, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    sender.shutdown(tcp::socket::shutdown_send);
  });
  spawnTask(io_.get_executor(), [&]() -> asio::awaitable<void> {
    std::vector<char> buf(100000);
    for (;;) {
      auto [ec, n] =
          co_await receiver.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.append(buf.data(), n);
      if (ec) break;
    }
    receivedAll = true;
  });
  ASSERT_TRUE(runUntil([&] { return end.has_value(); }));
  EXPECT_EQ(*end, PumpEnd::EndOfStream);
  EXPECT_FALSE(receivedAll) << "the pump shuts down nothing";
  out.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(runUntil([&] { return receivedAll; })) << got.size();
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes) << "bytes differ";
}

TEST_P(PumpTest, EndsWhenTheSourceIsClosedUnderIt) {
  auto [sender, in] = connectedPair();
  auto [out, receiver] = connectedPair();
  std::optional<PumpEnd> end;
  startPump(in, out, end);
  io_.poll();  // the pump starts waiting for something to read
  ASSERT_FALSE(end);
  in.close();
  ASSERT_TRUE(runUntil([&] { return end.has_value(); }));
  EXPECT_EQ(*end, PumpEnd::ReadFailed);
}

TEST_P(PumpTest, ReportsAFailedWrite) {
  auto [sender, in] = connectedPair();
  auto [out, receiver] = connectedPair();
  std::optional<PumpEnd> end;
  startPump(in, out, end);
  receiver.set_option(asio::socket_base::linger(true, 0));
  receiver.close();  // reset: writing towards it fails
  const std::string chunk(64 * 1024, 'x');
  bool senderDone = false;
  spawnTask(io_.get_executor(), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 64 && !end; ++i) {
      auto [ec, n] = co_await asio::async_write(sender, asio::buffer(chunk),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    senderDone = true;
  });
  ASSERT_TRUE(runUntil([&] { return end.has_value(); }));
  EXPECT_EQ(*end, PumpEnd::WriteFailed);
  runUntil([&] { return senderDone; });
}

TEST_P(PumpTest, CarriesMessagesBackAndForthAndAnEndRightBehindTheLast) {
  // Messages one at a time, each read before the next is sent, as a request and its answer
  // go; then one last message with the end of the stream right behind it, in one go, so
  // that the pump's read of that message may already find the end queued.
  auto [sender, in] = connectedPair();
  auto [out, receiver] = connectedPair();
  std::optional<PumpEnd> end;
  startPump(in, out, end);
  int delivered = 0;
  bool lastArrived = false;
  constexpr int kMessages = 200;
  spawnTask(io_.get_executor(), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kMessages; ++i) {
      const std::string m = pattern(static_cast<std::size_t>(i * 37 % 3000 + 1));
      auto [wec, wn] =
          co_await asio::async_write(sender, asio::buffer(m), asio::as_tuple(asio::use_awaitable));
      std::string got(m.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(receiver, asio::buffer(got),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec || rec || got != m) co_return;
      ++delivered;
    }
    sender.send(asio::buffer(std::string_view("bye")));
    sender.shutdown(tcp::socket::shutdown_send);
    std::string last(3, '\0');
    auto [ec, n] = co_await asio::async_read(receiver, asio::buffer(last),
                                             asio::as_tuple(asio::use_awaitable));
    lastArrived = !ec && last == "bye";
  });
  ASSERT_TRUE(runUntil([&] { return end.has_value() && lastArrived; }))
      << delivered << " messages delivered, the last " << (lastArrived ? "too" : "not");
  EXPECT_EQ(delivered, kMessages);
  EXPECT_EQ(*end, PumpEnd::EndOfStream);
}

INSTANTIATE_TEST_SUITE_P(Paths, PumpTest,
                         ::testing::Values(Path{"zero_copy", true}, Path{"copy", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace portwick::net
