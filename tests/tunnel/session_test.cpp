#include "tunnel/session.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <boost/asio/io_context.hpp>

#include "common/tasks.hpp"
#include "protocol/message_codec.hpp"
#include "protocol/message_types.hpp"
#include "support/fake_control_server.hpp"

namespace portwick::tunnel {
namespace {

namespace msg = portwick::protocol::msg;

namespace asio = boost::asio;
using protocol::Message;
using test::FakeControlServer;
using namespace std::chrono_literals;

// A Client on the test's thread against a FakeControlServer on its own, with what the
// client prints captured.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { out_ = open_memstream(&outBuf_, &outLen_); }
  ~SessionTest() override {
    io_.stop();
    client_.reset();
    std::fclose(out_);
    std::free(outBuf_);
  }

  Config config(std::string proto = "tcp") {
    Config cfg;
    cfg.Proto = std::move(proto);
    cfg.LocalAddr = "127.0.0.1:25565";
    cfg.ServerAddr = server_.address();
    cfg.Token = "tok";
    return cfg;
  }

  void start(Config cfg) {
    Timings t;
    t.reconnectDelay = std::chrono::milliseconds(20);
    client_ = std::make_unique<Client>(io_.get_executor(), std::move(cfg), t, out_);
    spawnTask(io_.get_executor(), [this]() -> asio::awaitable<void> { co_await client_->loop(); });
  }

  // Runs the client until `done` holds (bounded).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The index-th connection, once its first message (the register) has arrived.
  std::shared_ptr<FakeControlServer::Connection> registeredConnection(std::size_t index) {
    std::shared_ptr<FakeControlServer::Connection> c;
    EXPECT_TRUE(runUntil([&] {
      c = server_.waitConnection(index, 0ms);
      return c && c->messageCount() > 0;
    })) << "no register on connection "
        << index;
    return c;
  }

  std::string printed() {
    std::fflush(out_);
    return std::string(outBuf_, outLen_);
  }

  bool printedContains(const std::string& s) { return printed().find(s) != std::string::npos; }

  std::size_t count(const std::string& s) {
    const std::string all = printed();
    std::size_t n = 0;
    for (auto pos = all.find(s); pos != std::string::npos; pos = all.find(s, pos + 1)) ++n;
    return n;
  }

  FakeControlServer server_;
  asio::io_context io_;
  std::unique_ptr<Client> client_;
  std::FILE* out_;
  char* outBuf_ = nullptr;
  std::size_t outLen_ = 0;
};

TEST(ConfigCheckTest, RefusedConfigurations) {
  Config cfg;
  cfg.Proto = "HTTP";
  EXPECT_EQ(checkConfig(cfg)->text(), "unsupported proto: HTTP");  // before the token check
  cfg.Proto = "udp";
  EXPECT_EQ(checkConfig(cfg)->text(), "token is required");
  cfg.Token = "t";
  EXPECT_FALSE(checkConfig(cfg));
  EXPECT_EQ(tunnel::Run(Config{})->text(), "unsupported proto: ");
}

TEST_F(SessionTest, RegistersAndAsksForTheSameIdentityAfterReconnecting) {
  server_.setRegisterReply([](const Message&, std::size_t index) {
    return FakeControlServer::registered("tcp", index == 0 ? "t1" : "t9", 30001 + index);
  });
  start(config());
  auto first = registeredConnection(0);
  EXPECT_EQ(first->raw(),
            R"({"type":"register","token":"tok","proto":"tcp","local_addr":"127.0.0.1:25565",)"
            R"("created_at":"0001-01-01T00:00:00Z"})"
            "\n");
  ASSERT_TRUE(runUntil([&] { return printedContains("TCP tunnel active:"); }));
  first->close();

  auto second = registeredConnection(1);
  Message reg = *second->waitMessage(0);
  EXPECT_EQ(reg.RequestedTunnelID, "t1");
  EXPECT_EQ(reg.RequestedPort, 30001);
  ASSERT_TRUE(runUntil([&] { return client_->requestedTunnelID() == "t9"; }));
  second->close();
  auto third = registeredConnection(2);
  EXPECT_EQ(third->waitMessage(0)->RequestedPort, 30002);

  EXPECT_EQ(count("TCP tunnel active:"), 1u);  // the banner once per process
  EXPECT_EQ(printed().substr(0, printed().find("control")),
            "TCP tunnel active:\n  edge.example.com:30001 -> 127.0.0.1:25565\n");
  EXPECT_GE(count("control connection lost: EOF\n"), 2u);
}

TEST_F(SessionTest, RenameChangesTheIdentityAskedForNext) {
  server_.setRegisterReply([](const Message&, std::size_t) {
    return FakeControlServer::registered("udp", "t1", 40000);
  });
  start(config("udp"));
  auto first = registeredConnection(0);
  Message renamed;
  renamed.Type = msg::kTunnelRenamed;
  renamed.TunnelID = "t2";
  first->send(renamed);
  ASSERT_TRUE(runUntil([&] { return printedContains("Tunnel ID changed: t2\n"); }));
  first->close();
  Message reg = *registeredConnection(1)->waitMessage(0);
  EXPECT_EQ(reg.RequestedTunnelID, "t2");
  EXPECT_EQ(reg.RequestedPort, 40000);
}

TEST_F(SessionTest, RefusedRegistrationsAreRetried) {
  server_.setRegisterReply([](const Message&, std::size_t index) -> std::optional<Message> {
    Message m;
    if (index == 0) {
      m.Type = msg::kError;
      m.Error = "invalid token";
    } else if (index == 1) {
      m.Type = "welcome";
    } else if (index == 2) {
      // no type at all
    } else {
      return FakeControlServer::registered("http", "t1", 0);
    }
    return m;
  });
  start(config("http"));
  ASSERT_TRUE(runUntil([&] { return printedContains("Tunnel active:"); }));
  EXPECT_EQ(printed(),
            "control connection lost: invalid token\n"
            "control connection lost: unexpected register response: welcome\n"
            "control connection lost: unexpected register response: \n"
            "Tunnel active:\n  https://t1.tunnel.example.com -> http://127.0.0.1:25565\n");
}

TEST_F(SessionTest, UnreachableServerIsRetried) {
  Config cfg = config();
  {
    FakeControlServer gone;
    cfg.ServerAddr = gone.address();
  }
  start(cfg);
  ASSERT_TRUE(runUntil([&] { return count("control connection lost:") >= 2; }));
  EXPECT_TRUE(printedContains("control connection lost: dial tcp " + cfg.ServerAddr +
                              ": Connection refused\n"));
}

TEST_F(SessionTest, BadInputEndsOnlyThatConnection) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"}{", "invalid character '}' looking for beginning of value"},
      {R"({"type":"tcp_open","conn_id":5})",
       "json: cannot unmarshal number into message field conn_id of type string"},
      {R"({"type":"udp_data","data":"%%%"})",
       "json: field data: illegal base64 data at input byte 0"},
      {R"({"type":"error","error":"kicked"})", "kicked"},
      {"[1,2]", "json: cannot unmarshal array into a message"},
      {R"({"type":"http_req)", "unexpected EOF"},  // then the server closes
  };
  server_.setRegisterReply(
      [](const Message&, std::size_t) { return FakeControlServer::registered("tcp", "t1", 1); });
  start(config());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto c = registeredConnection(i);
    c->sendSplit(cases[i].first, 3);
    if (i + 1 == cases.size()) c->close();
    const std::string line = "control connection lost: " + cases[i].second + "\n";
    ASSERT_TRUE(runUntil([&] { return printedContains(line); })) << printed();
    EXPECT_TRUE(c->waitClosed()) << "the client should close connection " << i;
  }
  EXPECT_TRUE(registeredConnection(cases.size()));  // and it carries on
}

TEST_F(SessionTest, DispatchesSplitAndCoalescedMessages) {
  start(config());
  auto c = registeredConnection(0);
  ASSERT_TRUE(c);
  // The answer arrives a few bytes at a time.
  c->sendSplit(protocol::encodeMessage(FakeControlServer::registered("tcp", "t1", 7)), 5);
  ASSERT_TRUE(runUntil([&] { return printedContains("TCP tunnel active:"); }));

  // Several messages in one write, ignored ones among them.
  Message request;
  request.Type = msg::kHTTPRequest;
  request.RequestID = "r1";
  Message open;
  open.Type = msg::kTCPOpen;
  open.ConnID = "c1";
  Message again = FakeControlServer::registered("tcp", "t5", 5);
  Message unknown;
  unknown.Type = "surprise";
  Message datagram;
  datagram.Type = msg::kUDPData;
  datagram.Data = "x";
  c->sendRaw(protocol::encodeMessage(request) + protocol::encodeMessage(again) +
             protocol::encodeMessage(unknown) + "null" + protocol::encodeMessage(datagram) +
             protocol::encodeMessage(open));
  ASSERT_TRUE(runUntil([&] { return c->messageCount() == 3; }));
  std::map<std::string, Message> replies;
  for (std::size_t i = 1; i < 3; ++i) {
    Message m = *c->waitMessage(i);
    replies[m.Type] = m;
  }
  EXPECT_EQ(replies[std::string(msg::kHTTPResponse)].RequestID, "r1");
  EXPECT_FALSE(replies[std::string(msg::kHTTPResponse)].Error.empty());
  EXPECT_EQ(replies[std::string(msg::kTCPReject)].ConnID, "c1");
  EXPECT_EQ(client_->requestedTunnelID(), "t1");  // a second "registered" is ignored
  EXPECT_EQ(count("control connection lost"), 0u);
}

}  // namespace
}  // namespace portwick::tunnel
