#include "http/loopback_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_exchange.hpp"
#include "support/run_until.hpp"

namespace portwick::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::exchangeRaw;

class LoopbackServerTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds readHeaderLimit) {
    // Port 0 lets the system choose a free port, so the real endpoint must be read before the
    // acceptor is moved away.
    tcp::acceptor l(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    at_ = l.local_endpoint();
    server_ = std::make_unique<LoopbackServer>(
        std::move(l),
        [](const ServerRequest& r) {
          return ServerAnswer{200, {}, r.method + " " + r.target, {}};
        },
        readHeaderLimit, [this](Error e) { serveErrors_.push_back(std::move(e)); });
    server_->start();
  }

  // Runs `op` to its end, at most ten seconds.
  std::optional<std::string> run(asio::awaitable<std::string> op) {
    std::optional<std::string> out;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, std::string value) {
      // An exception leaves `out` empty, so the caller sees nullopt once the wait runs out.
      if (!e) out.emplace(std::move(value));
    });
    runUntil([&] { return out.has_value(); });
    return out;
  }

  bool runUntil(const std::function<bool()>& done) { return test::runUntil(io_, done); }

  // Declared before the server so that it is destroyed after it.
  asio::io_context io_;
  tcp::endpoint at_;
  std::unique_ptr<LoopbackServer> server_;
  std::vector<Error> serveErrors_;
};

TEST_F(LoopbackServerTest, ASilentConnectionMeetsTheHeaderLimit) {
  start(50ms);
  auto silent = run(exchangeRaw(at_, ""));
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, "");
  // A slow head is cut off too, while a prompt request on another connection is answered.
  auto slow = run(exchangeRaw(at_, "GET /callback HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, "");
  auto prompt = run(exchangeRaw(at_, "GET /x?y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(prompt->starts_with("HTTP/1.1 200 OK\r\n")) << *prompt;
  EXPECT_TRUE(prompt->ends_with("\r\n\r\nGET /x?y")) << *prompt;
  EXPECT_TRUE(serveErrors_.empty());
}

// Peers that pipeline requests and never read their answers hold every place, and keep
// coming back; a peer that reads still gets its answers, since a connection whose answer
// waits unread is the first to give up its place.
TEST(LoopbackServerLimitsTest, PeersThatNeverReadCannotLockAReaderOut) {
  asio::io_context io;
  tcp::acceptor l(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint at = l.local_endpoint();
  const std::string page(5000, 'm');
  LoopbackServer server(
      std::move(l), [&](const ServerRequest&) { return ServerAnswer{200, {}, page, {}}; },
      ServerLimits{.readHeader = 60s, .idle = 60s, .write = 60s, .maxConnections = 16},
      [](Error) {});
  server.start();

  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  // Connections that ask and never read, none of them ever closed by its peer.
  std::vector<std::unique_ptr<tcp::socket>> flooders;
  auto flood = [&] {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->set_option(asio::socket_base::receive_buffer_size(4096));
    s->connect(at);
    asio::write(*s, asio::buffer(pipelined));
    flooders.push_back(std::move(s));
  };
  for (std::size_t i = 0; i < 16; ++i) flood();
  // Every place is taken by a connection whose answers wait unread.
  ASSERT_TRUE(test::runUntil(io, [&] { return server.stalledConnections() == 16; }));

  int answered = 0;
  for (std::size_t round = 0; round < 10; ++round) {
    // Two more come each round.
    flood();
    flood();
    test::runUntil(io, [&] { return server.stalledConnections() == 16; }, 2s);
    std::optional<std::string> got;
    asio::co_spawn(io,
                   exchangeRaw(at, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                   [&](std::exception_ptr e, std::string value) {
                     if (!e) got.emplace(std::move(value));
                   });
    test::runUntil(io, [&] { return got.has_value(); }, 2s);
    if (got && got->starts_with("HTTP/1.1 200 OK") && got->ends_with(page)) ++answered;
  }
  EXPECT_GE(answered, 9) << "of 10 requests of a peer that reads";
}

TEST_F(LoopbackServerTest, ShutdownWaitsForTheRequestInProgress) {
  // Long enough that the header limit does not close either connection before shutdown is tested.
  start(std::chrono::seconds(10));
  tcp::socket idle(io_), busy(io_);
  idle.connect(at_);
  busy.connect(at_);
  asio::write(busy, asio::buffer(std::string_view("GET /late HTTP/1.1\r\nHost: x\r\n")));
  // A blocking connect can succeed before the server has accepted, so wait until it counts both.
  ASSERT_TRUE(runUntil([this] { return server_->connections() == 2; }));
  // Let the server see the first bytes of the busy connection's request.
  for (int i = 0; i < 20; ++i) io_.poll();

  bool down = false;
  asio::co_spawn(io_, server_->shutdown(), [&down](std::exception_ptr) { down = true; });
  for (int i = 0; i < 20; ++i) io_.poll();
  EXPECT_FALSE(down);
  EXPECT_EQ(server_->connections(), 1u);  // the idle one is closed at once

  // The blank line completes the head, which lets the pending request be answered and shutdown
  // finish.
  asio::write(busy, asio::buffer(std::string_view("\r\n")));
  ASSERT_TRUE(runUntil([&down] { return down; }));
  std::string answer;
  boost::system::error_code ec;
  // Reads to the end of the stream; `ec` receives the resulting eof, which would otherwise be
  // thrown.
  asio::read(busy, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("GET /late")) << answer;
  std::string rest;
  asio::read(idle, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(serveErrors_.empty());
}

}  // namespace
}  // namespace portwick::http
