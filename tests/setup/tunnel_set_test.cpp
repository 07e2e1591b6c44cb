// Several tunnels on one event loop against the fake control server: each its own session,
// with its name on its lines, and a new plan that starts, stops and restarts only what
// changed.
#include "setup/tunnel_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "protocol/message_types.hpp"
#include "support/fake_control_server.hpp"
#include "support/local_http_server.hpp"
#include "support/local_services.hpp"
#include "support/run_until.hpp"
#include "support/test_support.hpp"

namespace portwick::setup {
namespace {

namespace msg = protocol::msg;
using protocol::Message;
using test::FakeControlServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class TunnelSetTest : public ::testing::Test {
 protected:
  TunnelSetTest() {
    server_.setRegisterReply([](const Message& reg, std::size_t index) {
      return FakeControlServer::registered(reg.Proto, "t" + std::to_string(index), 30000 + index);
    });
  }
  ~TunnelSetTest() override {
    io_.stop();
    set_.reset();
  }

  void start(SetOptions options = {}) {
    options.timings.reconnectDelay = 20ms;
    options.out = out_.file();
    options.err = err_.file();
    set_ = TunnelSet::create(io_.get_executor(), web_, std::move(options));
  }

  TunnelPlan plan(std::string name, std::string kind, std::string local) {
    TunnelPlan p;
    p.name = std::move(name);
    p.kind = kind;
    p.cfg.Proto = kind == "minecraft" ? "tcp" : kind;
    p.cfg.LocalAddr = std::move(local);
    p.cfg.ServerAddr = server_.address();
    p.cfg.Token = "tok";
    return p;
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return test::runUntil(io_, done, limit);
  }
  // The control connection whose register names `local`, its `n`-th such (from 0).
  std::shared_ptr<FakeControlServer::Connection> connectionFor(const std::string& local,
                                                               std::size_t n = 0) {
    std::shared_ptr<FakeControlServer::Connection> found;
    runUntil([&] {
      std::size_t seen = 0;
      for (std::size_t i = 0; i < server_.connectionCount(); ++i) {
        auto c = server_.waitConnection(i, 0ms);
        auto reg = c ? c->waitMessage(0, 0ms) : std::nullopt;
        if (reg && reg->LocalAddr == local && seen++ == n) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Runs the loop until the client has closed `c`.
  bool closes(FakeControlServer::Connection& c) {
    return runUntil([&] { return c.waitClosed(0ms); });
  }
  std::size_t registrationsOf(const std::string& local) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < server_.connectionCount(); ++i) {
      auto reg = server_.waitConnection(i, 0ms)->waitMessage(0, 0ms);
      if (reg && reg->LocalAddr == local) ++n;
    }
    return n;
  }
  std::string printed() {
    EXPECT_TRUE(set_->flush());
    return out_.text();
  }
  bool printedContains(const std::string& s) { return printed().find(s) != std::string::npos; }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& t : set_->board()->tunnels()) {
      out.push_back(t.name + " " + std::string(observe::stateName(t.status->state())));
    }
    return out;
  }

  FakeControlServer server_;
  boost::asio::io_context io_;
  http::Client web_{io_.get_executor()};
  test::CapturedOutput out_, err_;
  std::shared_ptr<TunnelSet> set_;
};

TEST_F(TunnelSetTest, EachTunnelIsASessionOfItsOwnWithItsNameOnItsLines) {
  start();
  auto dns = plan("dns", "udp", "127.0.0.1:5353");
  dns.run = false;
  const PlanChanges first = set_->apply(
      {plan("web", "http", "127.0.0.1:3000"), plan("game", "minecraft", "127.0.0.1:25565"), dns});
  EXPECT_THAT(first.started, ElementsAre("web", "game"));
  auto web = connectionFor("127.0.0.1:3000");
  auto game = connectionFor("127.0.0.1:25565");
  ASSERT_TRUE(web && game);
  ASSERT_TRUE(runUntil([&] {
    return printedContains("web: Tunnel active:\n") &&
           printedContains("game: TCP tunnel active:\n");
  })) << printed();
  EXPECT_THAT(printed(), HasSubstr("web: Tunnel active:\nweb:   https://t"));
  EXPECT_THAT(printed(), HasSubstr(" -> http://127.0.0.1:3000\n"));
  EXPECT_THAT(states(), ElementsAre("web up", "game up", "dns stopped"));
  EXPECT_EQ(server_.connectionCount(), 2u) << "a tunnel that is not to run never connects";

  // One tunnel's loss is its own: it says so and reconnects, the other goes on untouched.
  game->close();
  auto again = connectionFor("127.0.0.1:25565", 1);
  ASSERT_TRUE(again);
  ASSERT_TRUE(runUntil([&] { return printedContains("game: control connection lost: EOF\n"); }));
  EXPECT_THAT(printed(), ::testing::Not(HasSubstr("web: control connection lost")));
  EXPECT_FALSE(web->waitClosed(0ms));
  EXPECT_EQ(registrationsOf("127.0.0.1:3000"), 1u);
  Message renamed;
  renamed.Type = msg::kTunnelRenamed;
  renamed.TunnelID = "t7";
  web->send(renamed);
  ASSERT_TRUE(runUntil([&] { return printedContains("web: Tunnel ID changed: t7\n"); }));
}

// A new plan touches only what it changes: an untouched tunnel keeps its control
// connection and identity; a removed one closes its own; a changed one is a new session.
TEST_F(TunnelSetTest, ANewPlanStartsStopsAndRestartsOnlyWhatChanged) {
  start();
  set_->apply({plan("a", "http", "127.0.0.1:1001"), plan("b", "tcp", "127.0.0.1:1002"),
               plan("c", "udp", "127.0.0.1:1003")});
  auto a = connectionFor("127.0.0.1:1001");
  auto b = connectionFor("127.0.0.1:1002");
  auto c = connectionFor("127.0.0.1:1003");
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(runUntil([&] { return set_->board()->ready(); }));
  tunnel::Client* before = set_->client("a");

  const PlanChanges changes =
      set_->apply({plan("d", "tcp", "127.0.0.1:1004"), plan("a", "http", "127.0.0.1:1001"),
                   plan("b", "tcp", "127.0.0.1:2002")});
  EXPECT_THAT(changes.started, ElementsAre("d"));
  EXPECT_THAT(changes.stopped, ElementsAre("c"));
  EXPECT_THAT(changes.restarted, ElementsAre("b"));
  EXPECT_THAT(changes.unchanged, ElementsAre("a"));
  EXPECT_TRUE(closes(*c)) << "a stopped tunnel closes its control connection";
  EXPECT_TRUE(closes(*b));
  ASSERT_TRUE(connectionFor("127.0.0.1:2002"));
  ASSERT_TRUE(connectionFor("127.0.0.1:1004"));
  ASSERT_TRUE(runUntil([&] { return set_->board()->ready(); }));
  EXPECT_EQ(set_->client("a"), before);
  EXPECT_FALSE(a->waitClosed(0ms));
  EXPECT_EQ(registrationsOf("127.0.0.1:1001"), 1u);
  EXPECT_THAT(states(), ElementsAre("d up", "a up", "b up"));
  // A stopped tunnel says nothing more: no loss, no reconnection.
  EXPECT_THAT(printed(), ::testing::Not(HasSubstr("control connection lost")));
  EXPECT_EQ(registrationsOf("127.0.0.1:1003"), 1u);
  EXPECT_EQ(registrationsOf("127.0.0.1:1002"), 1u);
}

// A stopped tunnel's TCP pairs run on to their end over their own data connections; then
// the session goes.
TEST_F(TunnelSetTest, AStoppedTunnelsTCPPairsRunToTheirEnd) {
  test::LocalTCPService local;
  server_.setAttachReply([](const Message&, std::size_t) {
    return FakeControlServer::AttachAnswer{FakeControlServer::attachReply("attached")};
  });
  start();
  set_->apply({plan("game", "tcp", local.address())});
  auto control = connectionFor(local.address());
  ASSERT_TRUE(control);
  Message open;
  open.Type = msg::kTCPOpen;
  open.ConnID = "c1";
  control->send(open);
  std::shared_ptr<FakeControlServer::Connection> data;
  ASSERT_TRUE(runUntil([&] { return (data = server_.waitDataConnection(0, 0ms)) != nullptr; }));
  std::shared_ptr<test::LocalTCPService::Connection> service;
  ASSERT_TRUE(runUntil([&] { return (service = local.waitAccepted(0, 0ms)) != nullptr; }));

  set_->apply({});
  EXPECT_TRUE(closes(*control));
  EXPECT_EQ(set_->retiring(), 1u);
  data->sendRaw("ping");
  ASSERT_TRUE(runUntil([&] { return service->waitReceived(4, 0ms); }));
  service->send("pong");
  ASSERT_TRUE(runUntil([&] { return data->waitPayload(4, 0ms); }));
  EXPECT_EQ(data->payload(), "pong");
  data->close();
  ASSERT_TRUE(runUntil([&] { return service->ended(); }));
  service->close();
  ASSERT_TRUE(runUntil([&] { return set_->retiring() == 0; })) << "the session goes at the end";
}

// Replies that one tunnel's server does not read hold up that tunnel alone: another on the
// same loop goes on answering.
TEST_F(TunnelSetTest, ATunnelWhoseServerDoesNotReadStallsNoOther) {
  const std::string big(256 * 1024, 'x');
  const auto answer = [&](const test::ReceivedRequest& r) {
    return test::Reply::text(r.target == "/big" ? big : "small");
  };
  test::LocalHttpServer site(answer), other(answer);
  SetOptions options;
  options.timings.maxPendingBytes = 1 << 20;
  start(options);
  set_->apply({plan("slow", "http", site.address()), plan("fast", "http", other.address())});
  auto slow = connectionFor(site.address());
  auto fast = connectionFor(other.address());
  ASSERT_TRUE(slow && fast);
  slow->pauseReading();
  Message request;
  request.Type = msg::kHTTPRequest;
  request.Method = "GET";
  request.URL = "/big";
  for (int i = 0; i < 64; ++i) {
    request.RequestID = "r" + std::to_string(i);
    slow->send(request);
  }
  ASSERT_TRUE(runUntil([&] {
    return set_->client("slow")->heldBytes() >= options.timings.maxPendingBytes;
  })) << "the slow tunnel's replies back up to its bound";

  request.URL = "/small";
  request.RequestID = "quick";
  fast->send(request);
  std::optional<Message> reply;
  ASSERT_TRUE(runUntil([&] { return (reply = fast->waitMessage(1, 0ms)).has_value(); }));
  EXPECT_EQ(reply->RequestID, "quick");
  EXPECT_EQ(reply->StatusCode, 200);
  EXPECT_EQ(set_->client("fast")->heldBytes(), 0u);
  slow->resumeReading();
}

}  // namespace
}  // namespace portwick::setup
