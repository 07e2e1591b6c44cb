// A hostile server cycles garbage, cut-off, oversized and reset connections while requests
// run. The tunnel must keep reconnecting and hold no more descriptors or memory at the end
// than at the start. PORTWICK_SOAK_SECONDS makes it run longer.
#include <gtest/gtest.h>
#include <stdio.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/tasks.hpp"
#include "protocol/message_codec.hpp"
#include "protocol/message_types.hpp"
#include "support/fake_control_server.hpp"
#include "support/local_services.hpp"
#include "support/test_support.hpp"
#include "tunnel/session.hpp"

namespace portwick::tunnel {
namespace {

namespace asio = boost::asio;
namespace msg = protocol::msg;
using protocol::Message;
using test::FakeControlServer;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their allocators keep freed memory on purpose
#else
constexpr bool kSanitized = false;
#endif

std::size_t openDescriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

std::size_t residentBytes() {
#ifdef _WIN32
  return 0;  // not reached: the test needs /proc
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// Requests of every kind the session hands out, a few of them large.
std::string workload(int round) {
  std::string out;
  for (int i = 0; i < 200; ++i) {
    Message m;
    if (i % 3 == 0) {
      m.Type = msg::kTCPOpen;
      m.ConnID = "c" + std::to_string(i);
    } else if (i % 3 == 1) {
      m.Type = msg::kUDPData;
      m.ConnID = "u" + std::to_string(i % 7);
      m.Data = std::string(100, 'd');
    } else {
      m.Type = msg::kHTTPRequest;
      m.RequestID = std::to_string(round) + "-" + std::to_string(i);
      m.Body = std::string(i % 20 == 2 ? 200'000 : 100, 'b');
    }
    protocol::encodeMessage(m, out);
  }
  return out;
}

TEST(SoakTest, HostileServerCycles) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
  const char* env = std::getenv("PORTWICK_SOAK_SECONDS");
  const auto duration = std::chrono::seconds(env ? std::atoi(env) : 6);

  FakeControlServer server;
  server.setRegisterReply(
      [](const Message&, std::size_t) { return FakeControlServer::registered("tcp", "t1", 1); });
  asio::io_context io;
  std::FILE* out = std::fopen(test::kNullDevice, "w");
  Config cfg;
  cfg.Proto = "tcp";
  const test::RefusingPort nothing;
  cfg.LocalAddr = nothing.address();  // every connection is rejected
  cfg.ServerAddr = server.address();
  cfg.Token = "tok";
  Timings t;
  t.reconnectDelay = 1ms;
  t.registerAnswer = 500ms;
  t.maxMessageBytes = 1 << 20;
  t.maxPendingBytes = 256 << 10;
  auto client = std::make_unique<Client>(io.get_executor(), cfg, t, out);
  spawnTask(io.get_executor(), [&client]() -> asio::awaitable<void> { co_await client->loop(); });

  std::size_t handled = 0;
  std::size_t fdsAtStart = 0, memAtStart = 0;
  const auto start = std::chrono::steady_clock::now();
  // At least kMinCycles connections, however slow the build (sanitizers), and as many as
  // `duration` allows.
  constexpr std::size_t kMinCycles = 25;
  auto more = [&](std::size_t index) {
    const auto spent = std::chrono::steady_clock::now() - start;
    return spent < duration || (index < kMinCycles && spent < 120s);
  };
  for (std::size_t index = 0; more(index); ++index) {
    std::shared_ptr<FakeControlServer::Connection> c;
    for (int i = 0; i < 2000 && !(c = server.waitConnection(index, 0ms)); ++i) io.run_for(1ms);
    ASSERT_TRUE(c) << "the client stopped reconnecting after " << index << " connections";
    for (int i = 0; i < 500 && c->messageCount() == 0; ++i) io.run_for(1ms);
    c->sendRaw(workload(static_cast<int>(index)));
    switch (index % 5) {
      case 0:
        c->sendRaw("}{ garbage");
        break;
      case 1:
        c->sendRaw(R"({"type":"http_request","request_id":"cut)");
        c->close();
        break;
      case 2:
        c->sendSplit(R"({"type":"udp_data","data":")" + std::string(3 << 20, 'A'), 1 << 16);
        break;
      case 3:
        c->reset();
        break;
      case 4:
        c->sendRaw(R"({"type":"error","error":"go away"})");
        break;
    }
    for (int i = 0; i < 20; ++i) io.run_for(1ms);
    if (index > 0) server.waitConnection(index - 1, 0ms)->discard();  // the fake's own memory
    handled = index + 1;
    if (index == 10) {  // warmed up: pools and buffers have their working size
      io.run_for(50ms);
      fdsAtStart = openDescriptors();
      memAtStart = residentBytes();
    }
  }
  // Once the client has moved on to a fresh connection, every earlier one has been read to
  // its end; then let every handler end.
  std::shared_ptr<FakeControlServer::Connection> fresh;
  for (int i = 0; i < 5000 && !(fresh = server.waitConnection(handled, 0ms)); ++i) {
    io.run_for(1ms);
  }
  ASSERT_TRUE(fresh);
  for (int i = 0; i < 2000 && client->runningTasks() > 0; ++i) io.run_for(5ms);
  io.run_for(50ms);
  EXPECT_GE(handled, kMinCycles);
  EXPECT_EQ(client->runningTasks(), 0u);
  // Under wine, /proc shows the wine process, whose own cache of descriptors comes and goes.
  if (!test::underWine()) {
    EXPECT_LE(openDescriptors(), fdsAtStart + 2) << "descriptors leak";
  }
  if (!kSanitized) {
    EXPECT_LE(residentBytes(), memAtStart + (32u << 20)) << "memory grows with each cycle";
  }
  client.reset();
  std::fclose(out);
}

// A server that stops reading while requests keep coming to a tunnel whose local port is
// closed, so that each is answered at once: the client stops taking requests at its budget
// and its memory stays near that bound, however many requests wait behind it. Once the
// server reads again, every request gets exactly one reply.
TEST(SoakTest, ASilentServerHoldsTheClientNearItsBudget) {
  if (test::underWine()) GTEST_SKIP() << "60000 refused local connections take minutes under wine";
  if (!std::filesystem::exists("/proc/self/statm")) GTEST_SKIP() << "needs /proc";
  FakeControlServer server;
  server.setRegisterReply(
      [](const Message&, std::size_t) { return FakeControlServer::registered("http", "t1", 0); });
  asio::io_context io;
  std::FILE* out = std::fopen(test::kNullDevice, "w");
  Config cfg;
  cfg.Proto = "http";
  const test::RefusingPort nothing;
  cfg.LocalAddr = nothing.address();
  cfg.ServerAddr = server.address();
  cfg.Token = "tok";
  Timings t;
  t.maxPendingBytes = 8 << 20;
  auto client = std::make_unique<Client>(io.get_executor(), cfg, t, out);
  spawnTask(io.get_executor(), [&client]() -> asio::awaitable<void> { co_await client->loop(); });
  std::shared_ptr<FakeControlServer::Connection> c;
  for (int i = 0; i < 5000 && !(c = server.waitConnection(0, 0ms)); ++i) io.run_for(1ms);
  ASSERT_TRUE(c);
  for (int i = 0; i < 500 && c->messageCount() == 0; ++i) io.run_for(1ms);
  c->pauseReading();

  // Far more than the budget lets in: each waiting reply is charged a few hundred bytes.
  const int requests = kSanitized ? 20000 : 60000;
  std::string burst;
  for (int i = 0; i < requests; ++i) {
    Message m;
    m.Type = msg::kHTTPRequest;
    m.RequestID = "r" + std::to_string(i);
    m.URL = "/";
    m.Body = std::string(768, 'b');
    protocol::encodeMessage(m, burst);
  }
  const std::size_t before = residentBytes();
  c->sendRaw(std::move(burst));  // moved, not copied: the fake server adds nothing
  std::size_t most = before;
  const auto until = std::chrono::steady_clock::now() + (kSanitized ? 10s : 3s);
  while (std::chrono::steady_clock::now() < until) {
    io.run_for(10ms);
    most = std::max(most, residentBytes());
  }
  EXPECT_LT(c->messageCount(), static_cast<std::size_t>(requests) + 1);
  if (!kSanitized) {
    EXPECT_LE(most - before, 3 * t.maxPendingBytes)
        << "grew " << ((most - before) >> 20) << " MiB for a budget of "
        << (t.maxPendingBytes >> 20) << " MiB";
  }

  c->resumeReading();
  for (int i = 0; i < 60000 && c->messageCount() < static_cast<std::size_t>(requests) + 1; ++i) {
    io.run_for(1ms);
  }
  ASSERT_EQ(c->messageCount(), static_cast<std::size_t>(requests) + 1);
  std::set<std::string> answered;
  for (int i = 1; i <= requests; ++i) answered.insert(c->waitMessage(i)->RequestID);
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(requests)) << "every request answered once";
  client.reset();
  std::fclose(out);
}

}  // namespace
}  // namespace portwick::tunnel
