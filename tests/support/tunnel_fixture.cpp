/*
 * Runs a tunnel client and its fake server inside one test. The server has its own thread, but the
 * client advances only while the test drives io_, so the waiting helpers go through runUntil() and
 * poll the server with a zero wait; a blocking wait would stall the client being waited for. A
 * test adjusts timings, calls start(), then waits for connections and messages.
 */
#include "support/tunnel_fixture.hpp"

#include "common/tasks.hpp"
#include "support/run_until.hpp"

namespace portwick::test {

namespace asio = boost::asio;

TunnelFixture::TunnelFixture() {
  timings.reconnectDelay = std::chrono::milliseconds(20);
  // Connection 0 is registered as "t0" with port 30000, connection 1 as "t1" with port 30001, so a
  // test can tell a reconnect from the first registration.
  server_.setRegisterReply([](const protocol::Message& reg, std::size_t index) {
    return FakeControlServer::registered(reg.Proto, "t" + std::to_string(index), 30000 + index);
  });
}

TunnelFixture::~TunnelFixture() {
  // Members are destroyed in reverse order, out_ before client_; resetting the client here lets it
  // go while its output file is still open.
  io_.stop();
  client_.reset();
}

tunnel::Config TunnelFixture::config(std::string proto, std::string localAddr) {
  tunnel::Config cfg;
  cfg.Proto = std::move(proto);
  cfg.LocalAddr = std::move(localAddr);
  cfg.ServerAddr = server_.address();
  cfg.Token = "tok";
  return cfg;
}

void TunnelFixture::start(tunnel::Config cfg) {
  client_ =
      std::make_unique<tunnel::Client>(io_.get_executor(), std::move(cfg), timings, out_.file());
  spawnTask(io_.get_executor(), [this]() -> asio::awaitable<void> { co_await client_->loop(); });
}

bool TunnelFixture::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test::runUntil(io_, done, limit);
}

void TunnelFixture::runFor(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  // The limit lies one second past d, so the wait ends by the condition rather than by the
  // timeout.
  runUntil([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
}

std::shared_ptr<FakeControlServer::Connection> TunnelFixture::controlConnection(std::size_t index) {
  std::shared_ptr<FakeControlServer::Connection> c;
  // The condition also stores the connection it finds; on a timeout c stays null and the test is
  // marked as failed.
  EXPECT_TRUE(runUntil([&] { return (c = server_.waitConnection(index, 0ms)) != nullptr; }))
      << "no control connection " << index;
  return c;
}

std::shared_ptr<FakeControlServer::Connection> TunnelFixture::dataConnection(std::size_t index) {
  std::shared_ptr<FakeControlServer::Connection> c;
  EXPECT_TRUE(runUntil([&] { return (c = server_.waitDataConnection(index, 0ms)) != nullptr; }))
      << "no data connection " << index << "; printed: " << printed();
  return c;
}

std::optional<protocol::Message> TunnelFixture::messageOn(FakeControlServer::Connection& c,
                                                          std::size_t index) {
  // Indexes start at 0, so index 1 needs two messages to have arrived.
  runUntil([&] { return c.messageCount() > index; });
  return c.waitMessage(index, 0ms);
}

std::string TunnelFixture::printed() {
  if (client_) {
    EXPECT_TRUE(client_->flushOutput());  // status lines go out on a thread
  }
  return out_.text();
}

bool TunnelFixture::printedContains(const std::string& s) {
  return printed().find(s) != std::string::npos;
}

}  // namespace portwick::test
