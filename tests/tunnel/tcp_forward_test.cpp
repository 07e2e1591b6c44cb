// TCP forwarding through a real session: the fake control server announces connections,
// answers the data connections' tcp_attach, and a real local service takes the other end.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <regex>

#include "common/tasks.hpp"
#include "protocol/message_codec.hpp"
#include "protocol/message_types.hpp"
#include "support/local_services.hpp"
#include "support/tunnel_fixture.hpp"

namespace portwick::tunnel {
namespace {

namespace asio = boost::asio;
namespace msg = protocol::msg;
using protocol::Message;
using test::FakeControlServer;
using test::LocalTCPService;
using AttachAnswer = FakeControlServer::AttachAnswer;
using test::nthLine;
using namespace std::chrono_literals;

// `size` bytes of a pattern that a shifted or repeated piece would break.
std::string pattern(std::size_t size, unsigned seed) {
  // The arithmetic wraps modulo 2^32, which is well defined for unsigned types. Size 0 gives an
  // empty string, and the same seed gives the same bytes, so a test can build its expected value
  // separately.
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods:
    // the lowest byte alone would recur every 256 steps and hide a piece shifted by that much.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Ties a real local service to the tunnel under test. A test opens a connection by sending
// tcp_open on the control connection, then looks at both ends: the data connection the client
// dials to the fake server and the one it dials to `local_`. Both are found by index in order of
// arrival, so tests open connections one after another.
class TCPForwardTest : public test::TunnelFixture {
 protected:
  // By default each attachment is accepted. A test that needs other answers replaces this callback
  // before it starts the tunnel.
  TCPForwardTest() {
    server_.setAttachReply([](const Message&, std::size_t) {
      return AttachAnswer{FakeControlServer::attachReply("attached")};
    });
  }

  // Must run before open(), which dereferences `control_`. Tests that need another local address
  // or a proxy call start() themselves and then set `control_` in the same way.
  void startTunnel() {
    start(config("tcp", local_.address()));
    control_ = controlConnection(0);
  }

  // With `on` null the message goes out on `control_`. Pass another connection after a reconnect,
  // since `control_` keeps pointing to the first one until a test reassigns it.
  void open(const std::string& connID, FakeControlServer::Connection* on = nullptr) {
    Message m;
    m.Type = msg::kTCPOpen;
    m.ConnID = connID;
    (on ? on : control_.get())->send(m);
  }

  // The zero wait makes each check a mere poll and leaves the waiting to runUntil. If nothing
  // arrives, the expectation fails without ending the test and null is returned, so callers assert
  // on the pointer before they use it.
  std::shared_ptr<LocalTCPService::Connection> localConnection(std::size_t index) {
    std::shared_ptr<LocalTCPService::Connection> c;
    EXPECT_TRUE(runUntil([&] { return (c = local_.waitAccepted(index, 0ms)) != nullptr; }))
        << "no local connection " << index;
    return c;
  }

  bool payloadArrives(FakeControlServer::Connection& data, std::size_t size) {
    return runUntil([&] { return data.waitPayload(size, 0ms); });
  }
  bool localReceives(LocalTCPService::Connection& local, std::size_t size) {
    return runUntil([&] { return local.waitReceived(size, 0ms); });
  }
  // True once the service has read end of stream. That covers a half-close too: the service may
  // still send its answer afterwards.
  bool localEnds(LocalTCPService::Connection& local) {
    return runUntil([&] { return local.ended(); });
  }
  // Likewise means that the server side has read end of stream, not that the connection is gone: a
  // test may still send on `data` after this returns true.
  bool dataClosed(FakeControlServer::Connection& data) {
    return runUntil([&] { return data.waitClosed(0ms); });
  }
  // The count covers connection pairs, not the control loop, so it falls to zero while the tunnel
  // itself stays up.
  bool tasksEnd() {
    return runUntil([&] { return client_->runningTasks() == 0; });
  }

  LocalTCPService local_;
  // Holds the first control connection even after it is closed. Its message 0 is the registration,
  // so the first tcp_reject is message 1.
  std::shared_ptr<FakeControlServer::Connection> control_;
};

TEST_F(TCPForwardTest, AttachesThenCarriesMegabytesBothWaysByteForByte) {
  startTunnel();
  open("c1");
  auto data = dataConnection(0);
  ASSERT_TRUE(data);
  // Compares the raw bytes, so field order, the zero timestamp and the closing line feed are all
  // part of the check. It runs before any payload is sent, while the attach line is all there is.
  EXPECT_EQ(
      data->raw(),
      R"({"type":"tcp_attach","token":"tok","conn_id":"c1","created_at":"0001-01-01T00:00:00Z"})"
      "\n");
  auto local = localConnection(0);
  ASSERT_TRUE(local);

  // The odd 123 bytes keep the size from being a multiple of any usual buffer size, so the last
  // piece is a partial one. The two seeds differ so that bytes sent back the wrong way would not
  // match.
  const std::size_t size = 6 * 1024 * 1024 + 123;
  const std::string up = pattern(size, 1);
  const std::string down = pattern(size, 2);
  // Both sends start before either is waited for, so the two directions carry data at the same
  // time.
  local->send(up);
  data->sendRaw(down);
  ASSERT_TRUE(payloadArrives(*data, size)) << data->payload().size();
  ASSERT_TRUE(localReceives(*local, size)) << local->received().size();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(data->payload() == up) << "upload bytes differ";
  EXPECT_TRUE(local->received() == down) << "download bytes differ";

  data->close();
  EXPECT_TRUE(localEnds(*local));
  local->close();  // the service's answer to the end: the pair is over
  EXPECT_TRUE(tasksEnd());
  EXPECT_EQ(control_->messageCount(), 1u);  // no tcp_reject
  EXPECT_EQ(printed().find("rejected"), std::string::npos) << printed();
}

TEST_F(TCPForwardTest, RefusedAttachmentsAreRejectedWithTheirCause) {
  struct Case {
    std::string connID;
    AttachAnswer answer;
    std::string cause;       // after "tcp connection rejected: "
    std::string rejectLine;  // the tcp_reject exactly as written
  };
  // Common tail of the expected lines: the rejection carries a zero timestamp as its last field.
  const std::string zero = R"("created_at":"0001-01-01T00:00:00Z"})";
  // Each answer gives the bytes to send, the size of the pieces they are cut into, and whether the
  // server then closes. An empty connection id or cause leaves its field out of the reject line
  // altogether. The characters <, > and & are escaped in the JSON but appear as they are in the
  // parsed error and in the printed line.
  const std::vector<Case> cases = {
      {"c1",
       {FakeControlServer::attachReply("error", "tunnel <full> & busy")},
       "tunnel <full> & busy",
       R"({"type":"tcp_reject","conn_id":"c1","error":"tunnel \u003cfull\u003e \u0026 busy",)" +
           zero},
      {"c2",
       {FakeControlServer::attachReply("error")},
       "",
       R"({"type":"tcp_reject","conn_id":"c2",)" + zero},
      {"",
       {FakeControlServer::attachReply("error", "nope")},
       "nope",
       R"({"type":"tcp_reject","error":"nope",)" + zero},
      {"c4",
       {"", std::string::npos, true},
       "EOF",
       R"({"type":"tcp_reject","conn_id":"c4","error":"EOF",)" + zero},
      {"c5",
       {R"({"type":"err)", 4, true},
       "unexpected EOF",
       R"({"type":"tcp_reject","conn_id":"c5","error":"unexpected EOF",)" + zero},
      {"c6",
       {"}{\n", std::string::npos, false},
       "invalid character '}' looking for beginning of value",
       R"({"type":"tcp_reject","conn_id":"c6","error":"invalid character '}' looking for beginning of value",)" +
           zero},
      // Half an answer, then nothing: the handshake ends at its bound.
      {"c7",
       {R"({"type":"attached")", std::string::npos, false},
       "no answer to tcp_attach in time",
       R"({"type":"tcp_reject","conn_id":"c7","error":"no answer to tcp_attach in time",)" + zero},
  };
  // The index counts data connections. It matches the case number because each case is finished
  // before the next one opens, and at() throws if the client dials more often than there are
  // cases.
  server_.setAttachReply([&](const Message&, std::size_t index) { return cases.at(index).answer; });
  timings.attachAnswer = 300ms;
  startTunnel();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    open(c.connID);
    auto data = dataConnection(i);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->messageCount(), 1u);
    EXPECT_EQ(data->waitMessage(0)->ConnID, c.connID);
    auto reject = messageOn(*control_, i + 1);
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->Type, msg::kTCPReject);
    EXPECT_EQ(reject->Error, c.cause);
    EXPECT_EQ(nthLine(control_->raw(), i + 1), c.rejectLine);
    EXPECT_TRUE(printedContains("tcp connection rejected: " + c.cause + "\n")) << printed();
    EXPECT_TRUE(dataClosed(*data)) << "the data connection should be closed";
    // The local service is dialled before the attachment is settled, so even a refused one leaves
    // a local connection that has to be closed.
    auto local = localConnection(i);
    ASSERT_TRUE(local);
    EXPECT_TRUE(localEnds(*local)) << "the local connection should be closed";
  }
  EXPECT_TRUE(tasksEnd());
}

TEST_F(TCPForwardTest, UnreachableLocalServiceIsRejectedWithoutADataConnection) {
  std::string closedAddr;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the scope, so
    // later connects to that port are refused.
    asio::ip::tcp::acceptor gone(io_, {asio::ip::make_address("127.0.0.1"), 0});
    closedAddr = "127.0.0.1:" + std::to_string(gone.local_endpoint().port());
  }
  start(config("tcp", closedAddr));
  control_ = controlConnection(0);
  open("c1");
  auto reject = messageOn(*control_, 1);
  ASSERT_TRUE(reject);
  const std::string cause = "dial tcp " + closedAddr + ": Connection refused";
  EXPECT_EQ(reject->Error, cause);
  EXPECT_EQ(reject->ConnID, "c1");
  EXPECT_EQ(printed(), "TCP tunnel active:\n  edge.example.com:30000 -> " + closedAddr +
                           "\ntcp connection rejected: " + cause + "\n");
  // A data connection would have raised this to 2; the local dial comes first, and its failure
  // stops the rest.
  EXPECT_EQ(server_.acceptedCount(), 1u) << "only the control connection";
}

TEST_F(TCPForwardTest, LocalConnectGivesUpAtItsTimeLimit) {
  // A listener that never accepts, its queue full: connects to it hang as towards a host
  // that does not answer.
  asio::io_context other;
  asio::ip::tcp::acceptor silent(other);
  silent.open(asio::ip::tcp::v4());
  silent.bind({asio::ip::make_address("127.0.0.1"), 0});
  silent.listen(0);
  // The sockets must live until the end of the test, as closing them would free places in the
  // queue. `other` is never run, so their handlers are never called.
  std::deque<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 8; ++i) {
    fillers.emplace_back(other).async_connect(silent.local_endpoint(),
                                              [](boost::system::error_code) {});
  }
  const std::string addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  timings.localConnect = 150ms;
  start(config("tcp", addr));
  control_ = controlConnection(0);
  const auto began = std::chrono::steady_clock::now();
  open("c1");
  auto reject = messageOn(*control_, 1);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->Error, "dial tcp " + addr + ": i/o timeout");
  // The clock started before the tcp_open was sent, so this shows that the client really waited
  // for its limit and did not fail early.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
  EXPECT_EQ(server_.acceptedCount(), 1u);
}

TEST_F(TCPForwardTest, UnreachableServerIsRejectedAndTheLocalConnectionClosed) {
  startTunnel();
  // Done after the control connection is up: only new dials are refused, and the rejection can
  // still travel over the existing connection.
  server_.stopAccepting();
  open("c1");
  auto reject = messageOn(*control_, 1);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->Error, "dial tcp " + server_.address() + ": Connection refused");
  auto local = localConnection(0);
  ASSERT_TRUE(local);
  EXPECT_TRUE(localEnds(*local));
}

// An HTTP proxy on the test's loop that carries its first connection (the control
// connection) to the fake server and never answers the CONNECT of any later one.
class ProxyForTheControlConnectionOnly {
 public:
  ProxyForTheControlConnectionOnly(asio::io_context& io, std::string serverAddr)
      : acceptor_(std::make_shared<tcp::acceptor>(
            io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    // The coroutines are static and share ownership of the acceptor and the heads, so none of them
    // refers to this object and they may outlive it.
    spawnTask(io.get_executor(), accept(acceptor_, std::move(serverAddr), heads_));
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  // The CONNECT heads received so far.
  const std::vector<std::string>& heads() const { return *heads_; }

 private:
  using tcp = asio::ip::tcp;
  using Heads = std::shared_ptr<std::vector<std::string>>;

  static asio::awaitable<void> accept(std::shared_ptr<tcp::acceptor> acceptor,
                                      std::string serverAddr, Heads heads) {
    for (std::size_t n = 0;; ++n) {
      auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto client = std::make_shared<tcp::socket>(std::move(s));
      // Spawned rather than awaited, so a connection left in silence does not keep the next one
      // from being accepted. An empty address is what tells serve() to stay silent.
      spawnTask(acceptor->get_executor(), serve(client, n == 0 ? serverAddr : "", heads));
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client, std::string serverAddr,
                                     Heads heads) {
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The read may take in more than the head; `n` counts up to and including the blank line.
    heads->push_back(head.substr(0, n));
    if (serverAddr.empty()) {
      std::string more;  // silence, the connection left open
      // Completes only on end of stream or an error, so the socket stays open until the client
      // gives up.
      co_await asio::async_read(*client, asio::dynamic_buffer(more),
                                asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    auto server = std::make_shared<tcp::socket>(client->get_executor());
    const auto port =
        static_cast<std::uint16_t>(std::stoi(serverAddr.substr(serverAddr.rfind(':') + 1)));
    co_await server->async_connect({asio::ip::make_address("127.0.0.1"), port},
                                   asio::as_tuple(asio::use_awaitable));
    // The temporary string lives until the whole co_await expression is done, so the buffer stays
    // valid during the write.
    co_await asio::async_write(*client, asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\n")),
                               asio::as_tuple(asio::use_awaitable));
    // One pump for each direction, running side by side; both share the sockets, so the first to
    // finish does not destroy them.
    spawnTask(client->get_executor(), pump(server, client));
    co_await pump(client, server);
  }

  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // End of stream arrives here as an error as well, and the shutdown below passes it on while
      // the other direction keeps running.
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  Heads heads_ = std::make_shared<std::vector<std::string>>();
};

// A data connection goes through the proxy too, and a proxy that takes it and never answers
// holds neither it nor the local connection past the connect limit.
TEST_F(TCPForwardTest, DataConnectionsProxyThatNeverAnswersIsGivenUpAtTheConnectLimit) {
  ProxyForTheControlConnectionOnly proxy(io_, server_.address());
  Config cfg = config("tcp", local_.address());
  cfg.Proxy = net::Proxy{net::ProxyScheme::HTTP, "127.0.0.1", proxy.port(), std::nullopt, ""};
  // This limit also bounds the CONNECT of a data connection, and the silent proxy makes the test
  // wait for it in full.
  timings.controlConnect = 500ms;
  start(cfg);
  control_ = controlConnection(0);
  open("c1");
  auto reject = messageOn(*control_, 1);
  ASSERT_TRUE(reject);
  const std::string cause = "proxy http://127.0.0.1:" + std::to_string(proxy.port()) +
                            ": dial tcp " + server_.address() + ": i/o timeout";
  EXPECT_EQ(reject->Error, cause);
  EXPECT_TRUE(printedContains("tcp connection rejected: " + cause + "\n")) << printed();
  auto local = localConnection(0);
  ASSERT_TRUE(local);
  EXPECT_TRUE(localEnds(*local)) << "the local connection should be closed";
  const std::string head =
      "CONNECT " + server_.address() + " HTTP/1.1\r\nHost: " + server_.address() + "\r\n\r\n";
  // Two equal heads: the first from the control connection, the second from the one data
  // connection, with no retry.
  EXPECT_EQ(proxy.heads(), (std::vector<std::string>{head, head}));
  EXPECT_EQ(server_.acceptedCount(), 1u) << "only the control connection, through the proxy";
}

TEST_F(TCPForwardTest, BytesAfterTheReplyReachTheLocalServiceFirstAndTheReplyNever) {
  const std::string reply = FakeControlServer::attachReply("surprise");  // any type accepts
  struct Case {
    std::string bytes;
    std::size_t piece;
    std::string early;  // what the local service must receive first
  };
  // Exactly one line feed belongs to the reply. After the reply's own, a second is payload, so
  // "\nearly" must arrive with its line feed.
  const std::vector<Case> cases = {
      {reply + "early bytes", std::string::npos, "early bytes"},  // one write
      {reply + "early bytes", 1, "early bytes"},                  // a byte at a time
      {reply + "\nearly", reply.size() - 1, "\nearly"},  // the line feed alone, then a data one
      {reply, reply.size() - 1, ""},                     // the line feed comes late
      {reply, std::string::npos, ""},
  };
  server_.setAttachReply([&](const Message&, std::size_t index) {
    return AttachAnswer{cases.at(index).bytes, cases.at(index).piece};
  });
  startTunnel();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    open("c" + std::to_string(i));
    auto data = dataConnection(i);
    auto local = localConnection(i);
    ASSERT_TRUE(data && local);
    // What follows in a later write comes after the early bytes, and nothing else does.
    data->sendRaw("|later");
    // The marker makes stray bytes visible even when nothing comes early: the expected text is
    // then just "|later", and a leftover line feed would come before it.
    const std::string expected = cases[i].early + "|later";
    ASSERT_TRUE(localReceives(*local, expected.size())) << local->received();
    EXPECT_EQ(local->received(), expected);
    local->send("up");
    ASSERT_TRUE(payloadArrives(*data, 2));
    EXPECT_EQ(data->payload(), "up");
  }
  EXPECT_EQ(control_->messageCount(), 1u);
}

TEST_F(TCPForwardTest, LocalEndOfStreamIsPassedOnAsAHalfClose) {
  startTunnel();
  // A one-shot service answers and closes; the visitor must see the end of the answer.
  local_.onAccept([](LocalTCPService::Connection& c) {
    c.send("answer");
    c.close();
  });
  open("c1");
  auto data = dataConnection(0);
  ASSERT_TRUE(data);
  ASSERT_TRUE(dataClosed(*data)) << "the server should read end of stream";
  EXPECT_EQ(data->payload(), "answer");
  EXPECT_EQ(client_->runningTasks(), 1u) << "the pair lives until the server's side ends";
  data->close();
  EXPECT_TRUE(tasksEnd());

  // A service that only half-closes still gets what the server sends afterwards.
  local_.onAccept([](LocalTCPService::Connection& c) {
    c.send("request done");
    c.shutdownSend();
  });
  open("c2");
  auto data2 = dataConnection(1);
  auto local2 = localConnection(1);
  ASSERT_TRUE(data2 && local2);
  ASSERT_TRUE(dataClosed(*data2));
  EXPECT_EQ(data2->payload(), "request done");
  data2->sendRaw("late reply");
  ASSERT_TRUE(localReceives(*local2, 10));
  EXPECT_EQ(local2->received(), "late reply");
  EXPECT_FALSE(local2->ended());
  data2->close();
  EXPECT_TRUE(localEnds(*local2));
  EXPECT_TRUE(tasksEnd());
}

// A visitor that finishes sending (a half-close) and then waits: the end reaches the local
// service, and the answer it writes after reading to the end comes back whole.
TEST_F(TCPForwardTest, VisitorEndOfStreamReachesTheServiceAndItsAnswerComesBack) {
  timings.halfClosedPair = 500ms;
  startTunnel();
  const std::size_t sizes[] = {0, 3 * 1024 * 1024};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    open("c" + std::to_string(i));
    auto data = dataConnection(i);
    auto local = localConnection(i);
    ASSERT_TRUE(data && local);
    const std::string request = pattern(sizes[i], 7);
    data->sendRaw(request);
    data->shutdownSend();
    ASSERT_TRUE(localEnds(*local)) << sizes[i];
    EXPECT_TRUE(local->received() == request) << sizes[i];
    // Gives 5 bytes for the empty request and 1572869 for the 3 MiB one.
    const std::string answer = pattern(sizes[i] / 2 + 5, 9);
    local->send(answer);
    local->close();
    ASSERT_TRUE(dataClosed(*data)) << sizes[i];
    EXPECT_TRUE(data->payload() == answer) << sizes[i] << ": " << data->payload().size();
  }
  EXPECT_TRUE(tasksEnd());

  // A service that neither answers nor closes: the half-closed pair ends at its bound.
  open("silent");
  auto data = dataConnection(std::size(sizes));
  auto local = localConnection(std::size(sizes));
  ASSERT_TRUE(data && local);
  data->shutdownSend();
  ASSERT_TRUE(localEnds(*local));
  const auto halfClosed = std::chrono::steady_clock::now();
  ASSERT_TRUE(dataClosed(*data));
  // The clock starts only when the test has seen the local end, slightly after the client began to
  // count, hence 400ms against a bound of 500ms.
  EXPECT_GE(std::chrono::steady_clock::now() - halfClosed, 400ms);
  EXPECT_TRUE(tasksEnd());
}

TEST_F(TCPForwardTest, ServerEndingTheDataConnectionClosesTheLocalOne) {
  startTunnel();
  open("c1");
  auto data = dataConnection(0);
  auto local = localConnection(0);
  ASSERT_TRUE(data && local);
  local->send(pattern(256 * 1024, 3));  // still sending
  // Waits for the first byte so that the close falls in the middle of the upload.
  ASSERT_TRUE(payloadArrives(*data, 1));
  data->close();
  EXPECT_TRUE(localEnds(*local));
  local->close();
  EXPECT_TRUE(tasksEnd());
}

TEST_F(TCPForwardTest, SplicedPairOutlivesTheControlConnection) {
  startTunnel();
  open("c1");
  auto data = dataConnection(0);
  auto local = localConnection(0);
  ASSERT_TRUE(data && local);
  control_->close();
  ASSERT_TRUE(runUntil([&] { return printedContains("control connection lost: EOF\n"); }));
  auto second = controlConnection(1);
  ASSERT_TRUE(second);

  data->sendRaw("still here");
  local->send("me too");
  ASSERT_TRUE(localReceives(*local, 10));
  ASSERT_TRUE(payloadArrives(*data, 6));
  EXPECT_EQ(local->received(), "still here");
  EXPECT_EQ(data->payload(), "me too");
  EXPECT_EQ(client_->runningTasks(), 1u);

  // A new connection announced on the new control connection works as well.
  open("c2", second.get());
  auto data2 = dataConnection(1);
  ASSERT_TRUE(data2);
  EXPECT_EQ(data2->waitMessage(0)->ConnID, "c2");
}

// The server stamps what it sends with its own clock, which may be ahead of ours or behind
// it (the parameter, in seconds).
class StampedTCPOpenTest : public TCPForwardTest, public ::testing::WithParamInterface<int> {
 protected:
  using SystemClock = std::chrono::system_clock;

  StampedTCPOpenTest() : skew_(GetParam()) {
    // The registration reply gets the same skew as later opens, so the stamps agree with each
    // other though not with our clock. The skew is captured by value.
    server_.setRegisterReply([skew = skew_](const Message& reg, std::size_t index) {
      Message m = FakeControlServer::registered(reg.Proto, "t" + std::to_string(index), 30000);
      m.CreatedAt = protocol::Timestamp::of(SystemClock::now() + skew);
      return m;
    });
  }

  // A tcp_open that the server stamped `age` ago.
  void openStamped(const std::string& connID, std::chrono::seconds age = 0s) {
    Message m;
    m.Type = msg::kTCPOpen;
    m.ConnID = connID;
    // With a skew of 3600 and an age of 40s, the stamp lies 3560s ahead of our clock, yet is 40s
    // old by the server's.
    m.CreatedAt = protocol::Timestamp::of(SystemClock::now() + skew_ - age);
    control_->send(m);
  }

  std::chrono::seconds skew_;
};

TEST_P(StampedTCPOpenTest, AnOpenOlderThanTheAttachLimitIsRejectedWithoutConnecting) {
  startTunnel();
  openStamped("stale", 40s);
  auto reject = messageOn(*control_, 1);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->Type, msg::kTCPReject);
  EXPECT_EQ(reject->ConnID, "stale");
  // Accepts 40.0 to 49.9 seconds, which leaves room for a slow run.
  const std::regex cause(R"(tcp_open is 4\d\.\ds old, older than the 30s attach limit)");
  EXPECT_TRUE(std::regex_match(reject->Error, cause)) << reject->Error;
  EXPECT_TRUE(printedContains("tcp connection rejected: " + reject->Error + "\n")) << printed();

  // A fresh one after it is served: the first local connection and the first data
  // connection are the fresh one's.
  openStamped("fresh");
  auto data = dataConnection(0);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->waitMessage(0)->ConnID, "fresh");
  ASSERT_TRUE(localConnection(0));
  EXPECT_EQ(local_.acceptedCount(), 1u);
  EXPECT_EQ(server_.dataConnectionCount(), 1u);
  // The registration and the one rejection.
  EXPECT_EQ(control_->messageCount(), 2u) << "one tcp_reject only";
}

// The names are spelled out because a test name may not contain a minus sign.
INSTANTIATE_TEST_SUITE_P(ServerClock, StampedTCPOpenTest, ::testing::Values(0, 3600, -3600),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 0  ? std::string("Ours")
                                  : p.param > 0 ? std::string("AnHourAhead")
                                                : std::string("AnHourBehind");
                         });

}  // namespace
}  // namespace portwick::tunnel
