#include "protocol/control_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/tasks.hpp"
#include "protocol/message_decoder.hpp"
#include "protocol/message_types.hpp"

namespace portwick::protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair: the connection under test and the peer that reads it.
struct Pair {
  asio::io_context io;
  tcp::socket peer{io};
  std::shared_ptr<ControlConnection> conn;

  Pair() {
    // Port 0 lets the system choose a free port. The blocking connect returns before accept is
    // called because the listen queue holds the connection, so one thread can set up both ends.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(a.local_endpoint());
    peer = a.accept();
    conn = std::make_shared<ControlConnection>(std::move(client));
  }
};

TEST(ControlConnectionTest, ConcurrentLargeWritesGoOutWholeInCallOrder) {
  Pair p;
  constexpr int kWriters = 12;
  std::vector<Message> sent;
  int done = 0;
  for (int i = 0; i < kWriters; ++i) {
    Message m;
    m.Type = msg::kHTTPResponse;
    m.RequestID = "r" + std::to_string(i);
    // Large enough that each write takes many partial writes on the socket.
    m.Body = std::string(static_cast<std::size_t>(700'000 + i * 1000), static_cast<char>('a' + i));
    sent.push_back(m);
    // The task keeps its own copy of m, since the loop's m is gone while the write may still be
    // waiting.
    spawnTask(p.io.get_executor(), [&, m]() -> asio::awaitable<void> {
      auto ok = co_await p.conn->write(m);
      EXPECT_TRUE(ok);
      ++done;
    });
  }
  // The peer reads slowly, in small pieces, so writers have to wait their turn.
  std::vector<Message> got;
  MessageDecoder decoder;
  std::array<char, 16384> buf{};
  for (int spins = 0; spins < 200000 && got.size() < sent.size(); ++spins) {
    // poll runs what is ready and returns, so writing and reading take turns on one thread; the
    // spin bound turns a stall into a failed count below.
    p.io.poll();
    boost::system::error_code ec;
    p.peer.non_blocking(true);
    const std::size_t n = p.peer.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) continue;
    ASSERT_FALSE(ec) << ec.message();
    decoder.feed(std::string_view(buf.data(), n));
    while (auto m = decoder.next()) {
      ASSERT_TRUE(*m) << "the stream did not decode: writes interleaved? " << m->error().text();
      got.push_back(std::move(**m));
    }
  }
  p.io.poll();
  EXPECT_EQ(done, kWriters);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].RequestID, sent[i].RequestID) << "out of call order at " << i;
    EXPECT_TRUE(got[i] == sent[i]) << "message " << i << " differs";
  }
}

TEST(ControlConnectionTest, ABurstHoldsItsWritesThenSendsThemInOrder) {
  Pair p;
  int done = 0;
  {
    ControlConnection::Burst together;
    for (int i = 0; i < 5; ++i) {
      Message m;
      m.Type = msg::kUDPData;
      m.ConnID = "u" + std::to_string(i);
      m.Data = "datagram";
      spawnTask(p.io.get_executor(), [&, m]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await p.conn->write(m));
        ++done;
      });
    }
    p.io.poll();
    EXPECT_EQ(p.peer.available(), 0u) << "written before the burst ended";
    EXPECT_EQ(done, 0);
  }
  p.io.poll();
  EXPECT_EQ(done, 5);
  MessageDecoder decoder;
  std::vector<std::string> order;
  std::array<char, 4096> buf{};
  for (int spins = 0; spins < 1000 && order.size() < 5; ++spins) {
    const std::size_t n = p.peer.read_some(asio::buffer(buf));
    decoder.feed(std::string_view(buf.data(), n));
    while (auto m = decoder.next()) {
      ASSERT_TRUE(*m) << m->error().text();
      order.push_back((*m)->ConnID);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4"}));
}

TEST(ControlConnectionTest, AFailedConnectionKeepsFailing) {
  Pair p;
  p.peer.close();
  Message m;
  m.Type = msg::kUDPData;
  m.Data = std::string(1 << 20, 'x');
  std::vector<bool> outcomes;
  spawnTask(p.io.get_executor(), [&]() -> asio::awaitable<void> {
    // Keep writing until the peer's reset shows; every write after that fails at once.
    for (int i = 0; i < 50; ++i) {
      auto ok = co_await p.conn->write(m);
      outcomes.push_back(ok.has_value());
      if (!ok) break;
    }
    auto again = co_await p.conn->write(m);
    outcomes.push_back(again.has_value());
  });
  p.io.run_for(2s);
  ASSERT_GE(outcomes.size(), 2u);
  // The loop stops at its first failure, so that is the last entry but one and the extra write is
  // the last.
  EXPECT_FALSE(outcomes[outcomes.size() - 2]);
  EXPECT_FALSE(outcomes.back());
}

}  // namespace
}  // namespace portwick::protocol
