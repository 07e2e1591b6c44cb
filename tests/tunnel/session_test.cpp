#include "tunnel/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "common/tasks.hpp"
#include "common/text.hpp"
#include "protocol/message_codec.hpp"
#include "protocol/message_types.hpp"
#include "support/fake_control_server.hpp"
#include "support/local_services.hpp"
#include "support/run_until.hpp"
#include "support/test_support.hpp"
#include "support/tunnel_fixture.hpp"
#include "tunnel/banner.hpp"

namespace portwick::tunnel {
namespace {

namespace msg = portwick::protocol::msg;

namespace asio = boost::asio;
using protocol::Message;
using test::FakeControlServer;
using namespace std::chrono_literals;

// The tunnel fixture towards a local port where nothing listens; the server answers a
// register only when a test says how.
class SessionTest : public test::TunnelFixture {
 protected:
  SessionTest() { server_.setRegisterReply(nullptr); }

  Config config(std::string proto = "tcp") {
    return TunnelFixture::config(std::move(proto), local_.address());
  }
  // Where the tunnels forward to, as the banner and the messages show it.
  std::string local() const { return local_.address(); }

  // Starts the client with `t`, reconnecting after 20 ms.
  void start(Config cfg, Timings t = {}) {
    // Overrides whatever the caller passed, so that tests which lose connections on purpose
    // reconnect quickly.
    t.reconnectDelay = std::chrono::milliseconds(20);
    // The base start() takes only the Config, so the timings have to be in the fixture before it
    // is called.
    timings = t;
    TunnelFixture::start(std::move(cfg));
  }

  test::RefusingPort local_;

  // Counts occurrences in the output printed so far. The search resumes one character after each
  // hit, so overlapping matches count too: "aa" is found twice in "aaa".
  std::size_t count(const std::string& s) {
    const std::string all = printed();
    std::size_t n = 0;
    for (auto pos = all.find(s); pos != std::string::npos; pos = all.find(s, pos + 1)) ++n;
    return n;
  }
};

#ifdef _WIN32
int makePipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY); }
#else
int makePipe(int fds[2]) { return pipe(fds); }
#endif

// checkConfig gives an error or nothing. The protocol is compared case-sensitively, and Run on a
// default Config reports the same kind of error, here with an empty name after the colon.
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

// Run under a service runner's control: ready once its companions have started, ended at
// once by a stop (asked for before it runs or while it is connected), and never ready when
// a companion fails.
TEST(ControlledRunTest, ReadyThenStoppedOrNeverReady) {
  enum class When { Connected, BeforeStart, CompanionFails };
  for (const When when : {When::Connected, When::BeforeStart, When::CompanionFails}) {
    SCOPED_TRACE(static_cast<int>(when));
    FakeControlServer server;
    server.setRegisterReply([](const Message&, std::size_t) {
      return FakeControlServer::registered("tcp", "t1", 30001);
    });
    Config cfg;
    cfg.Proto = "tcp";
    cfg.LocalAddr = "127.0.0.1:25565";
    cfg.ServerAddr = server.address();
    cfg.Token = "tok";
    std::vector<Companion> companions;
    if (when == When::CompanionFails) {
      companions.push_back([](asio::any_io_executor, Client&) -> Result<std::shared_ptr<void>> {
        return fail("metrics: address in use");
      });
    }
    std::atomic<bool> readied{false};
    platform::CommandControl control([&] { readied = true; });
    if (when == When::BeforeStart) control.requestStop();
    std::promise<std::optional<Error>> ended;
    auto outcome = ended.get_future();
    std::thread runner(
        [&] { ended.set_value(tunnel::Run(cfg, {}, std::move(companions), &control)); });
    struct Joined {
      platform::CommandControl& control;
      std::thread& runner;
      ~Joined() {
        control.requestStop();
        runner.join();
      }
    } joined{control, runner};
    if (when == When::Connected) {
      ASSERT_TRUE(server.waitConnection(0, 10s));
      EXPECT_TRUE(readied);
      control.requestStop();
    }
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    const std::optional<Error> error = outcome.get();
    if (when == When::CompanionFails) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->text(), "metrics: address in use");
      EXPECT_FALSE(readied);
    } else {
      EXPECT_FALSE(error) << error->text();
      EXPECT_TRUE(readied);
    }
  }
}

TEST_F(SessionTest, RegistersAndAsksForTheSameIdentityAfterReconnecting) {
  server_.setRegisterReply([](const Message&, std::size_t index) {
    return FakeControlServer::registered("tcp", index == 0 ? "t1" : "t9", 30001 + index);
  });
  start(config());
  auto first = controlConnection(0);
  EXPECT_EQ(first->raw(), R"({"type":"register","token":"tok","proto":"tcp","local_addr":")" +
                              local() +
                              R"(","created_at":"0001-01-01T00:00:00Z"})"
                              "\n");
  ASSERT_TRUE(runUntil([&] { return printedContains("TCP tunnel active:"); }));
  first->close();

  auto second = controlConnection(1);
  Message reg = *second->waitMessage(0);
  EXPECT_EQ(reg.RequestedTunnelID, "t1");
  EXPECT_EQ(reg.RequestedPort, 30001);
  ASSERT_TRUE(runUntil([&] { return client_->requestedTunnelID() == "t9"; }));
  second->close();
  auto third = controlConnection(2);
  EXPECT_EQ(third->waitMessage(0)->RequestedPort, 30002);

  EXPECT_EQ(count("TCP tunnel active:"), 1u);  // the banner once per process
  EXPECT_EQ(printed().substr(0, printed().find("control")),
            "TCP tunnel active:\n  edge.example.com:30001 -> " + local() + "\n");
  EXPECT_GE(count("control connection lost: EOF\n"), 2u);
}

// A later registration says so when the address the user was given no longer holds, and
// only then; the event tells the same.
TEST_F(SessionTest, AChangedPublicAddressIsShownOnce) {
  struct Registered {
    Message answer;
    bool domainAttached = true;  // what the custom domain's call gives, when there is one
  };
  auto tcp = [](std::int64_t port, std::string host = "edge.example.com") {
    Message m = FakeControlServer::registered("tcp", "t1", port);
    m.PublicTCPHost = std::move(host);
    return Registered{m};
  };
  auto http = [](std::string id, bool attached = true) {
    return Registered{FakeControlServer::registered("http", std::move(id), 0), attached};
  };
  const std::string lost = "control connection lost: EOF\n";
  const struct {
    std::string name;
    std::string domain;
    std::vector<Registered> registrations;
    std::string after;  // printed after the banner's lines
    std::vector<bool> changed;
    std::string shown;
  } cases[] = {
      {"the same port",
       "",
       {tcp(30001), tcp(30001)},
       lost,
       {false, false},
       "edge.example.com:30001"},
      {"another port, then that one again",
       "",
       {tcp(30001), tcp(43785), tcp(43785)},
       lost + "Tunnel address changed: edge.example.com:43785\n" + lost,
       {false, true, false},
       "edge.example.com:43785"},
      {"another URL",
       "",
       {http("t1"), http("t9")},
       lost + "Tunnel address changed: https://t9.tunnel.example.com\n",
       {false, true},
       "https://t9.tunnel.example.com"},
      {"a server text is shown safely",
       "",
       {tcp(30001), tcp(30001, "edge\x1b[2J.example.com")},
       lost + "Tunnel address changed: edge\\x1b[2J.example.com:30001\n",
       {false, true},
       "edge\x1b[2J.example.com:30001"},
      // The custom domain is the address shared, whatever the server's URL underneath.
      {"a custom domain over another URL",
       "app.example.com",
       {http("t1"), http("t9")},
       lost,
       {false, false},
       "https://app.example.com"},
      // Its failure at a later registration stays silent while the server's URL holds...
      {"a custom domain that fails again later",
       "app.example.com",
       {http("t1"), http("t1", false), http("t9", false)},
       lost + lost + "Tunnel address changed: https://t9.tunnel.example.com\n",
       {false, false, true},
       "https://t9.tunnel.example.com"},
      // ... and one attached after a failure is news.
      {"a custom domain attached at last",
       "app.example.com",
       {http("t1", false), http("t1")},
       lost + "Tunnel address changed: https://app.example.com\n",
       {false, true},
       "https://app.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeControlServer server;
    server.setRegisterReply([&](const Message&, std::size_t index) {
      return c.registrations[std::min(index, c.registrations.size() - 1)].answer;
    });
    Config cfg = config(c.registrations[0].answer.Proto);
    cfg.ServerAddr = server.address();
    cfg.CustomDomain = c.domain;
    std::size_t calls = 0;
    AttachDomain attach = [&](http::Client&, std::string, std::string, std::string,
                              std::string) -> asio::awaitable<Result<void>> {
      if (c.registrations[calls++].domainAttached) co_return Result<void>{};
      co_return fail("domain refused");
    };
    struct Seen final : EventObserver {
      std::vector<bool> changed;
      void registered(const Registration& r) override { changed.push_back(r.changed); }
    };
    auto seen = std::make_shared<Seen>();
    test::CapturedOutput out;
    asio::io_context io;
    Client client(io.get_executor(), cfg, Timings{20ms}, out.file(), attach);
    client.observeEvents(seen);
    spawnTask(io.get_executor(), [&client]() -> asio::awaitable<void> { co_await client.loop(); });
    for (std::size_t i = 0; i < c.registrations.size(); ++i) {
      ASSERT_TRUE(test::runUntil(
          io, [&] { return seen->changed.size() == i + 1; }, 10s));
      if (i + 1 < c.registrations.size()) server.waitConnection(i, 0ms)->close();
    }
    ASSERT_TRUE(client.flushOutput());
    const std::string printed = out.text();
    const std::string banner = readyBanner(c.registrations[0].answer, cfg);
    const bool domainShown = !c.domain.empty() && c.registrations[0].domainAttached;
    ASSERT_TRUE(
        printed.starts_with(domainShown ? "Tunnel active:\n  https://app.example.com" : banner))
        << printed;
    EXPECT_EQ(printed.substr(printed.find(lost)), c.after);
    EXPECT_EQ(seen->changed, c.changed);
    EXPECT_EQ(client.shownAddress(), c.shown) << "the address last shown, as the server sent it";
    io.stop();
  }
}

// A rename replaces only the ID: the next register asks for t2 but keeps port 40000 from the
// registration.
TEST_F(SessionTest, RenameChangesTheIdentityAskedForNext) {
  server_.setRegisterReply([](const Message&, std::size_t) {
    return FakeControlServer::registered("udp", "t1", 40000);
  });
  start(config("udp"));
  auto first = controlConnection(0);
  Message renamed;
  renamed.Type = msg::kTunnelRenamed;
  renamed.TunnelID = "t2";
  first->send(renamed);
  ASSERT_TRUE(runUntil([&] { return printedContains("Tunnel ID changed: t2\n"); }));
  first->close();
  Message reg = *controlConnection(1)->waitMessage(0);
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
            "Tunnel active:\n  https://t1.tunnel.example.com -> http://" +
                local() + "\n");
}

TEST_F(SessionTest, UnreachableServerIsRetried) {
  Config cfg = config();
  {
    // The server lives only for this block. Its address outlives it, so the client dials a port
    // where nobody accepts.
    FakeControlServer gone;
    cfg.ServerAddr = gone.address();
  }
  start(cfg);
  ASSERT_TRUE(runUntil([&] { return count("control connection lost:") >= 2; }));
  EXPECT_TRUE(printedContains("control connection lost: dial tcp " + cfg.ServerAddr +
                              ": Connection refused\n"));
}

// Case i runs on connection i, because each case costs the client its connection and makes it dial
// again. The "error" case is well-formed input: the server's own text becomes the reason printed.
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
    auto c = controlConnection(i);
    // Three bytes at a time, so the verdict cannot depend on a message arriving whole.
    c->sendSplit(cases[i].first, 3);
    // A cut-off message looks like one still on its way until the stream ends, so this case needs
    // the server to close.
    if (i + 1 == cases.size()) c->close();
    const std::string line = "control connection lost: " + cases[i].second + "\n";
    ASSERT_TRUE(runUntil([&] { return printedContains(line); })) << printed();
    EXPECT_TRUE(c->waitClosed()) << "the client should close connection " << i;
  }
  EXPECT_TRUE(controlConnection(cases.size()));  // and it carries on
}

TEST_F(SessionTest, DispatchesSplitAndCoalescedMessages) {
  start(config());
  auto c = controlConnection(0);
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
  // Names t5, so that a client which took it would show up in requestedTunnelID() below.
  Message again = FakeControlServer::registered("tcp", "t5", 5);
  Message unknown;
  unknown.Type = "surprise";
  Message datagram;
  datagram.Type = msg::kUDPData;
  datagram.Data = "x";
  // The bare null and the datagram, which a tcp tunnel has no use for, must be passed over without
  // ending the connection. The open comes last to show that reading went on after them.
  c->sendRaw(protocol::encodeMessage(request) + protocol::encodeMessage(again) +
             protocol::encodeMessage(unknown) + "null" + protocol::encodeMessage(datagram) +
             protocol::encodeMessage(open));
  ASSERT_TRUE(runUntil([&] { return c->messageCount() == 3; }));
  // Keyed by type, so the two answers may come in either order. A missing one would be created
  // empty by operator[] and fail the comparison.
  std::map<std::string, Message> replies;
  for (std::size_t i = 1; i < 3; ++i) {
    Message m = *c->waitMessage(i);
    replies[m.Type] = m;
  }
  EXPECT_EQ(replies[std::string(msg::kHTTPResponse)].RequestID, "r1");
  // A tcp tunnel never sends a request to its local port as HTTP.
  EXPECT_EQ(replies[std::string(msg::kHTTPResponse)].Error, "this tunnel forwards tcp traffic only");
  EXPECT_EQ(replies[std::string(msg::kTCPReject)].ConnID, "c1");
  EXPECT_EQ(client_->requestedTunnelID(), "t1");  // a second "registered" is ignored
  EXPECT_EQ(count("control connection lost"), 0u);
}

TEST_F(SessionTest, TrafficOfAnotherKindNeverReachesTheLocalPort) {
  // Something listens on the local port for TCP (and so for HTTP): it must see nothing.
  asio::io_context other;
  asio::ip::tcp::acceptor local(other, {asio::ip::make_address("127.0.0.1"), 0});
  Config cfg = config("udp");
  cfg.LocalAddr = "127.0.0.1:" + std::to_string(local.local_endpoint().port());
  server_.setRegisterReply(
      [](const Message&, std::size_t) { return FakeControlServer::registered("udp", "t1", 1); });
  start(cfg);
  auto c = controlConnection(0);
  ASSERT_TRUE(runUntil([&] { return printedContains("tunnel active"); })) << printed();
  Message request;
  request.Type = msg::kHTTPRequest;
  request.RequestID = "r1";
  Message open;
  open.Type = msg::kTCPOpen;
  open.ConnID = "c1";
  c->sendRaw(protocol::encodeMessage(request) + protocol::encodeMessage(open));
  // Both refusals have to be in before the acceptor is looked at; otherwise an empty queue could
  // just mean the client had not got that far.
  ASSERT_TRUE(runUntil([&] { return c->messageCount() == 3; }));
  std::map<std::string, Message> replies;
  for (std::size_t i = 1; i < 3; ++i) {
    Message m = *c->waitMessage(i);
    replies[m.Type] = m;
  }
  EXPECT_EQ(replies[std::string(msg::kHTTPResponse)].Error, "this tunnel forwards udp traffic only");
  EXPECT_EQ(replies[std::string(msg::kTCPReject)].Error, "this tunnel forwards udp traffic only");
  // A blocking accept would hang in the good case. Without blocking, would_block means no
  // connection is queued.
  local.non_blocking(true);
  boost::system::error_code ec;
  local.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the local port was reached";
}

TEST_F(SessionTest, HandshakeThatHangsEndsWithinItsLimit) {
  Timings t;
  // registerAnswer limits the wait for a complete answer, controlConnect the dialling. Both are
  // cut so that the test sees two timeouts quickly.
  t.registerAnswer = 100ms;
  t.controlConnect = 100ms;
  // An answer that never comes, then one that stops half-way.
  server_.setRegisterReply(
      [](const Message&, std::size_t) -> std::optional<Message> { return std::nullopt; });
  start(config(), t);
  auto silent = controlConnection(0);
  ASSERT_TRUE(runUntil([&] { return printedContains("no answer to register in time\n"); }));
  EXPECT_TRUE(silent->waitClosed()) << "the client should give the connection up";
  auto stalled = controlConnection(1);
  // The closing brace is left out, so bytes have come in but no message is complete. Receiving
  // part of an answer must not lift the limit.
  stalled->sendRaw(R"({"type":"registered","tunnel_id":"t1")");
  ASSERT_TRUE(runUntil([&] { return count("no answer to register in time\n") == 2; }));
  EXPECT_FALSE(printedContains("Tunnel active"));
}

TEST_F(SessionTest, ConnectThatHangsEndsWithinItsLimit) {
  // A listener whose accept queue is full: further connects hang in the handshake.
  asio::io_context other;
  asio::ip::tcp::acceptor blackHole(other);
  blackHole.open(asio::ip::tcp::v4());
  blackHole.bind({asio::ip::make_address("127.0.0.1"), 0});
  blackHole.listen(0);
  // These sockets have to stay alive for the whole test to keep their places in the queue. A deque
  // does not move its elements when it grows at the end, so connects under way keep a valid
  // socket.
  std::deque<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 8; ++i) {
    fillers.emplace_back(other).async_connect(blackHole.local_endpoint(), [](auto) {});
  }
  other.poll();
  Config cfg = config();
  cfg.ServerAddr = "127.0.0.1:" + std::to_string(blackHole.local_endpoint().port());
  Timings t;
  t.controlConnect = 100ms;
  start(cfg, t);
  ASSERT_TRUE(runUntil([&] { return count("control connection lost:") >= 2; }));
  EXPECT_TRUE(
      printedContains("control connection lost: dial tcp " + cfg.ServerAddr + ": i/o timeout\n"))
      << printed();
}

TEST_F(SessionTest, ServerTextsCannotDriveTheTerminal) {
  server_.setRegisterReply([](const Message&, std::size_t) {
    Message m = FakeControlServer::registered("http", "t1", 0);
    m.PublicURL = "https://x\x1b[2J\nTunnel active:\n  https://evil";
    return m;
  });
  start(config("http"));
  auto c = controlConnection(0);
  ASSERT_TRUE(runUntil([&] { return printedContains("Tunnel active:"); }));
  Message renamed;
  renamed.Type = msg::kTunnelRenamed;
  renamed.TunnelID = "t2\r\x07" + std::string(5000, 'z');
  c->send(renamed);
  Message kicked;
  kicked.Type = msg::kError;
  kicked.Error = "bye\x1b]0;title\x07";
  c->send(kicked);
  ASSERT_TRUE(runUntil([&] { return printedContains("control connection lost:"); }));
  EXPECT_EQ(printed(),
            "Tunnel active:\n"
            "  https://x\\x1b[2J\\nTunnel active:\\n  https://evil -> http://" +
                local() +
                "\n"
                "Tunnel ID changed: t2\\r\\x07" +
                std::string(kMaxShownText - 4, 'z') + "...[908 more bytes cut]\n" +
                "control connection lost: bye\\x1b]0;title\\x07\n");
}

TEST_F(SessionTest, AServerThatDoesNotReadMeetsBackpressure) {
  if (test::underWine()) GTEST_SKIP() << "20000 refused local connections take minutes under wine";
  Timings t;
  t.maxPendingBytes = 64 << 10;
  start(config("http"), t);
  auto c = controlConnection(0);
  c->send(FakeControlServer::registered("http", "t1", 7));
  ASSERT_TRUE(runUntil([&] { return printedContains("Tunnel active:"); }));
  c->pauseReading();
  // Many requests, each answered at once (nothing listens on the local port): far more
  // reply bytes than the socket buffers and the bound hold together.
  constexpr int kRequests = 20000;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    Message request;
    request.Type = msg::kHTTPRequest;
    request.RequestID = "r" + std::to_string(i);
    request.URL = "/" + std::string(200, 'p');
    protocol::encodeMessage(request, burst);
  }
  c->sendRaw(std::move(burst));
  std::size_t most = 0;
  // The server reads nothing during this second. io_ is run in 5 ms slices so that heldBytes() can
  // be sampled between them, which gives the highest sample, not a guaranteed peak.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    io_.run_for(5ms);
    most = std::max(most, client_->heldBytes());
  }
  EXPECT_LE(most, t.maxPendingBytes + 4096) << "held bytes must stay near the bound";
  EXPECT_GE(most, t.maxPendingBytes / 2) << "the bound should have been reached";
  EXPECT_LT(c->messageCount(), static_cast<std::size_t>(kRequests));

  c->resumeReading();
  ASSERT_TRUE(runUntil([&] { return c->messageCount() == kRequests + 1; }, 60s))
      << c->messageCount() << " of " << kRequests + 1;
  std::set<std::string> answered;
  // Index 0 is the register. A set drops repeats, so 20000 distinct IDs among 20000 answers leave
  // no room for a lost or doubled one.
  for (std::size_t i = 1; i <= kRequests; ++i) answered.insert(c->waitMessage(i)->RequestID);
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests)) << "every request answered once";
  EXPECT_TRUE(runUntil([&] { return client_->heldBytes() == 0; })) << client_->heldBytes();
}

TEST_F(SessionTest, OutputThatCannotBeWrittenNeverStallsTheTunnel) {
  if (test::underWine()) GTEST_SKIP() << "10000 refused local connections take minutes under wine";
  int fds[2];
  ASSERT_EQ(makePipe(fds), 0);
  std::FILE* stuck = fdopen(fds[1], "w");
  Timings t;
  t.reconnectDelay = 20ms;
  {
    Client client(io_.get_executor(), config(), t, stuck);
    spawnTask(io_.get_executor(), [&client]() -> asio::awaitable<void> { co_await client.loop(); });
    server_.setRegisterReply(
        [](const Message&, std::size_t) { return FakeControlServer::registered("tcp", "t1", 1); });
    std::shared_ptr<FakeControlServer::Connection> c;
    ASSERT_TRUE(
        runUntil([&] { return (c = server_.waitConnection(0, 0ms)) && c->messageCount(); }));
    // Every tcp_open is rejected (nothing listens locally) with a status line each: far
    // more than the pipe holds, and nobody reads it.
    constexpr int kOpens = 10000;
    std::string burst;
    for (int i = 0; i < kOpens; ++i) {
      Message open;
      open.Type = msg::kTCPOpen;
      open.ConnID = "c" + std::to_string(i);
      protocol::encodeMessage(open, burst);
    }
    c->sendRaw(std::move(burst));
    ASSERT_TRUE(runUntil([&] { return c->messageCount() == kOpens + 1; }, 20s))
        << "the tunnel stalled: " << c->messageCount() << " of " << kOpens + 1 << " messages";

    // Once the output is read again, the lost lines are counted in one line.
    std::string seen;
    std::thread reader([&] {
      char buf[4096];
      for (int n; (n = static_cast<int>(read(fds[0], buf, sizeof buf))) > 0;) seen.append(buf, n);
    });
    // The backlog and the count of what was lost go out first, so that the next line has
    // room again.
    EXPECT_TRUE(client.flushOutput());
    Message open;
    open.Type = msg::kTCPOpen;
    open.ConnID = "last";
    c->send(open);
    ASSERT_TRUE(runUntil([&] { return c->messageCount() == kOpens + 2; }));
    EXPECT_TRUE(client.flushOutput());
    io_.stop();
    std::fclose(stuck);  // ends the reader
    reader.join();
    EXPECT_NE(seen.find(" status lines dropped\n"), std::string::npos);
    EXPECT_TRUE(
        seen.ends_with("tcp connection rejected: dial tcp " + local() + ": Connection refused\n"))
        << seen.substr(seen.size() - 200);
  }
  close(fds[0]);
}

TEST_F(SessionTest, AnExceptionInTheSessionEndsOnlyThatConnection) {
  server_.setRegisterReply(
      [](const Message&, std::size_t) { return FakeControlServer::registered("http", "t1", 0); });
  Config cfg = config("http");
  cfg.CustomDomain = "app.example.com";
  int calls = 0;
  AttachDomain attach = [&calls](http::Client&, std::string, std::string, std::string,
                                 std::string) -> asio::awaitable<Result<void>> {
    if (++calls == 1) throw std::bad_alloc();
    co_return Result<void>{};
  };
  client_ = std::make_unique<Client>(io_.get_executor(), cfg, Timings{20ms}, out_.file(), attach);
  spawnTask(io_.get_executor(), [this]() -> asio::awaitable<void> { co_await client_->loop(); });
  ASSERT_TRUE(runUntil([&] { return printedContains("Tunnel active:"); }));
  EXPECT_EQ(printed(),
            "control connection lost: internal error: std::bad_alloc\n"
            "Tunnel active:\n  https://app.example.com -> http://" +
                local() + "\n");
}

}  // namespace
}  // namespace portwick::tunnel
