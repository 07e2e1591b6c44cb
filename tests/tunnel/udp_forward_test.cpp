// UDP forwarding: through a real session against the fake control server, and the
// forwarder on its own where a test needs to see its table or its readers.
#include "tunnel/udp_forward.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <map>
#include <set>

#include "common/tasks.hpp"
#include "protocol/message_types.hpp"
#include "support/local_services.hpp"
#include "support/run_until.hpp"
#include "support/tunnel_fixture.hpp"
#include "tunnel/config.hpp"

namespace portwick::tunnel {
namespace {

namespace asio = boost::asio;
namespace msg = protocol::msg;
using asio::ip::udp;
using protocol::Message;
using test::LocalUDPService;
using test::nthLine;
using namespace std::chrono_literals;

// Builds a message as the control server would send it. The strings are taken by value and moved
// in; the fields not set here keep their defaults, so an empty data string gives a message that
// names a peer and carries no bytes.
Message datagram(std::string connID, std::string data) {
  Message m;
  m.Type = msg::kUDPData;
  m.ConnID = std::move(connID);
  m.Data = std::move(data);
  return m;
}

// Runs a whole session whose config points at local_. A test sends through the control connection
// and looks for the result at local_, or sends from local_ and looks for the result on the control
// connection.
class UDPSessionTest : public test::TunnelFixture {
 protected:
  // Asks the service with a zero wait, so all the waiting is done by runUntil. The index counts
  // from 0 over the datagrams of every peer together, in order of arrival. The result is empty
  // when the datagram has not come by the time runUntil gives up.
  std::optional<LocalUDPService::Datagram> localDatagram(std::size_t index) {
    std::optional<LocalUDPService::Datagram> d;
    runUntil([&] { return (d = local_.waitDatagram(index, 0ms)).has_value(); });
    return d;
  }

  LocalUDPService local_;
};

TEST_F(UDPSessionTest, EachPeerGetsASocketOfItsOwnAndItsAnswersBack) {
  start(config("udp", local_.address()));
  auto control = controlConnection(0);
  ASSERT_TRUE(control);
  control->send(datagram("peer-1", "a"));
  control->send(datagram("peer-1", "b"));
  control->send(datagram("peer-2", "c"));
  auto a = localDatagram(0), b = localDatagram(1), c = localDatagram(2);
  ASSERT_TRUE(a && b && c);
  // Joined in order of arrival, so this checks the order as well as the contents.
  EXPECT_EQ(a->bytes + b->bytes + c->bytes, "abc");
  EXPECT_EQ(a->from, b->from) << "one socket per peer";
  EXPECT_NE(a->from.port(), c->from.port()) << "another peer, another source port";

  local_.sendTo(c->from, "to peer 2");
  ASSERT_TRUE(messageOn(*control, 1));
  local_.sendTo(a->from, "");  // an empty datagram travels too, without a data key
  ASSERT_TRUE(messageOn(*control, 2));
  // The message time is never set for a forwarded datagram, so both lines end with the zero time.
  const std::string zero = R"("created_at":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(nthLine(control->raw(), 1),
            R"({"type":"udp_data","data":"dG8gcGVlciAy","conn_id":"peer-2",)" + zero);
  EXPECT_EQ(nthLine(control->raw(), 2), R"({"type":"udp_data","conn_id":"peer-1",)" + zero);
}

// Of four messages two arrive: the one of exactly kMaxDatagram bytes and the short one at the end.
// One byte more, or an empty conn_id, and the message is dropped.
TEST_F(UDPSessionTest, TheBoundIsHeldAndMessagesWithoutAPeerAreIgnored) {
  start(config("udp", local_.address()));
  auto control = controlConnection(0);
  ASSERT_TRUE(control);
  control->send(datagram("p", std::string(kMaxDatagram, 'x')));
  control->send(datagram("p", std::string(kMaxDatagram + 1, 'y')));
  control->send(datagram("", "no peer"));
  // Works as an end marker. When it turns up as datagram 1, right behind the biggest, the two
  // messages between them are known to be dropped, with no need to wait for something not to
  // happen.
  control->send(datagram("p", "last"));
  auto biggest = localDatagram(0);
  auto last = localDatagram(1);
  ASSERT_TRUE(biggest && last);
  EXPECT_EQ(biggest->bytes, std::string(kMaxDatagram, 'x'));
  EXPECT_EQ(last->bytes, "last");
  // Dropping is silent: no status line mentions it.
  EXPECT_EQ(printed().find("udp"), std::string::npos) << printed();
}

TEST_F(UDPSessionTest, AnIdleSessionEndsAndTheNextDatagramOpensANewOne) {
  timings.udpIdle = 150ms;
  start(config("udp", local_.address()));
  auto control = controlConnection(0);
  ASSERT_TRUE(control);
  control->send(datagram("p", "first"));
  auto first = localDatagram(0);
  ASSERT_TRUE(first);
  // More than twice the idle time of 150 ms, which leaves the expiry room on a slow machine.
  runFor(400ms);
  control->send(datagram("p", "second"));
  auto second = localDatagram(1);
  ASSERT_TRUE(second);
  EXPECT_NE(first->from.port(), second->from.port());
  // The expired socket is closed: an answer to it reaches nobody.
  local_.sendTo(first->from, "to the old socket");
  // Sent after the answer to the old socket, so if that socket were still being read, its text
  // could show up as message 1 in place of this one.
  local_.sendTo(second->from, "to the new socket");
  auto answer = messageOn(*control, 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Data, "to the new socket");
}

// Control connection 1 is the one made after the loss of connection 0. The same conn_id is used on
// both, so a new source port can only come from a table that was emptied in between.
TEST_F(UDPSessionTest, LosingTheControlConnectionClosesEverySocket) {
  start(config("udp", local_.address()));
  auto control = controlConnection(0);
  ASSERT_TRUE(control);
  control->send(datagram("p", "before"));
  auto before = localDatagram(0);
  ASSERT_TRUE(before);
  control->close();
  auto second = controlConnection(1);
  ASSERT_TRUE(second);
  second->send(datagram("p", "after"));
  auto after = localDatagram(1);
  ASSERT_TRUE(after);
  EXPECT_NE(before->from.port(), after->from.port()) << "no session outlives its connection";
}

// The forwarder alone, on the test's thread, with what it sends and prints captured.
class UDPForwarderTest : public ::testing::Test {
 protected:
  UDPForwarderTest() : out_(capture_.file()) {}
  // The forwarder goes first, because its send callback and its output both point into this
  // fixture. Only then is the loop stopped and the pending output written.
  ~UDPForwarderTest() override {
    fwd_.reset();
    io_.stop();
    out_.flush();
  }

  // Can be called again within a test: the new forwarder is built first, then the assignment
  // destroys the old one. The default idle time of 60 s keeps expiry out of tests that do not ask
  // for it.
  void make(std::string localAddr, std::chrono::milliseconds idle = 60s,
            std::size_t maxSessions = kMaxUDPSessions) {
    fwd_ = std::make_unique<UDPForwarder>(
        io_.get_executor(), std::move(localAddr),
        [this](Message m) -> asio::awaitable<void> {
          // Finishes without suspending, so sent_ holds the messages in the order in which the
          // forwarder sent them.
          sent_.push_back(std::move(m));
          co_return;
        },
        idle, maxSessions, out_);
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return test::runUntil(io_, done, limit);
  }
  // The loop keeps running meanwhile, so timers and readers make progress. The limit is a second
  // longer than the wait, which lets the clock test end it and not the limit.
  void runFor(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    runUntil([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
  }

  // Runs handleData to its end.
  void handle(std::string connID, std::string data) {
    bool done = false;
    // The coroutine uses this function's variables by reference, so handle waits for done before
    // it returns.
    spawnTask(io_.get_executor(), [&]() -> asio::awaitable<void> {
      co_await fwd_->handleData(datagram(std::move(connID), std::move(data)));
      done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done; }));
  }

  // As in the session tests, but the service is passed in, because each test here makes its own
  // and one of them uses IPv6.
  std::optional<LocalUDPService::Datagram> localDatagram(LocalUDPService& local,
                                                         std::size_t index) {
    std::optional<LocalUDPService::Datagram> d;
    runUntil([&] { return (d = local.waitDatagram(index, 0ms)).has_value(); });
    return d;
  }

  std::string printed() {
    EXPECT_TRUE(out_.flush());  // status lines go out on a thread
    return capture_.text();
  }

  // Declared first and so destroyed last, after the members that use its executor.
  asio::io_context io_;
  // Keeps run_for working while no socket is open.
  asio::executor_work_guard<asio::io_context::executor_type> busy_{io_.get_executor()};
  // What the forwarder prints; closed only after the output's writer has stopped.
  test::CapturedOutput capture_;
  StatusOutput out_;
  std::vector<Message> sent_;
  std::unique_ptr<UDPForwarder> fwd_;
};

// Empty data from the server opens the socket and starts its reader but sends nothing: the local
// service's only datagram is the later one. In the other direction an empty datagram is forwarded.
TEST_F(UDPForwarderTest, EmptyDataMakesTheSessionWithoutADatagram) {
  LocalUDPService local;
  make(local.address());
  handle("p", "");
  EXPECT_EQ(fwd_->sessionCount(), 1u);
  EXPECT_EQ(fwd_->readerCount(), 1u);
  handle("p", "then data");
  ASSERT_TRUE(localDatagram(local, 0));
  EXPECT_EQ(local.waitDatagram(0)->bytes, "then data");
  EXPECT_EQ(local.datagramCount(), 1u);
}

TEST_F(UDPForwarderTest, ANewPeerBeyondTheBoundTakesTheSlotOfTheLongestSilent) {
  LocalUDPService local;
  make(local.address(), 60s, 3);
  // The second "a" renews that session, so the order from longest silent to latest is now b, c, a.
  for (const char* peer : {"a", "b", "c", "a"}) handle(peer, peer);
  handle("d", "d");  // b has been silent for longest
  EXPECT_EQ(fwd_->sessionCount(), 3u);
  // The session leaves the table at once, but its reader ends only when the loop runs again. That
  // is why the readers are waited for and the sessions are not.
  EXPECT_TRUE(runUntil([&] { return fwd_->readerCount() == 3; })) << fwd_->readerCount();
  handle("a", "a again");  // a kept its socket
  handle("b", "b again");  // b comes back on a new one, and c (now longest silent) goes
  EXPECT_EQ(fwd_->sessionCount(), 3u);
  std::map<std::string, std::set<unsigned short>> ports;
  // Seven datagrams: four from the loop, then "d", "a again" and "b again". The first character
  // names the peer, so each set collects the source ports that peer has had.
  for (std::size_t i = 0; i < 7; ++i) {
    auto d = localDatagram(local, i);
    ASSERT_TRUE(d) << i;
    ports[d->bytes.substr(0, 1)].insert(d->from.port());
  }
  EXPECT_EQ(ports["a"].size(), 1u);
  EXPECT_EQ(ports["b"].size(), 2u);
  EXPECT_TRUE(printed().empty()) << printed();
}

TEST_F(UDPForwarderTest, EitherDirectionAloneKeepsASessionAlive) {
  LocalUDPService local;
  make(local.address(), 200ms);
  handle("p", "hello");
  auto hello = localDatagram(local, 0);
  ASSERT_TRUE(hello);

  // Only the local service sends, well within the idle time, for several idle times.
  for (int i = 0; i < 10; ++i) {
    local.sendTo(hello->from, "tick");
    ASSERT_TRUE(runUntil([&] { return sent_.size() == static_cast<std::size_t>(i + 1); }));
    runFor(60ms);
    ASSERT_EQ(fwd_->sessionCount(), 1u) << "expired after local datagram " << i;
  }
  // Only the server sends.
  for (int i = 0; i < 10; ++i) {
    handle("p", "tock");
    runFor(60ms);
    ASSERT_EQ(fwd_->sessionCount(), 1u) << "expired after server datagram " << i;
  }
  // Datagram 0 was "hello" and the ten "tock" follow as 1 to 10.
  auto lastTock = localDatagram(local, 10);
  ASSERT_TRUE(lastTock);
  EXPECT_EQ(lastTock->from, hello->from) << "the same socket throughout";

  // Silence ends it, and its reader.
  EXPECT_TRUE(runUntil([&] { return fwd_->sessionCount() == 0 && fwd_->readerCount() == 0; }));
  EXPECT_EQ(printed(), "");
}

TEST_F(UDPForwarderTest, NothingListeningLocallyIsNoError) {
  std::string closedAddr;
  {
    // Port 0 lets the system choose a free port. The socket closes at the end of the block, which
    // leaves an address where nobody listens.
    udp::socket gone(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedAddr = "127.0.0.1:" + std::to_string(gone.local_endpoint().port());
  }
  make(closedAddr, 300ms);
  for (int i = 0; i < 5; ++i) {
    handle("p", "into the void");
    runFor(20ms);  // lets each port-unreachable report come back before the next write
  }
  // The refusals come back as socket errors, yet they neither end the session nor print a line.
  // The five rounds take about 100 ms, well inside the idle time of 300 ms.
  EXPECT_EQ(fwd_->sessionCount(), 1u);
  EXPECT_EQ(printed(), "");
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(runUntil([&] { return fwd_->sessionCount() == 0 && fwd_->readerCount() == 0; }));
}

TEST_F(UDPForwarderTest, FailuresBeforeTheSocketArePrintedPerDatagram) {
  // One case for each step that can fail: splitting the address, looking up the service,
  // connecting. The last two texts stop where the system's own wording begins.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "udp resolve error: address 127.0.0.1: missing port in address\n"},
      {"localhost:no-such-service-here", "udp resolve error: lookup localhost: "},
      {"255.255.255.255:9", "udp dial error: dial udp 255.255.255.255:9: "},
  };
  for (const auto& [addr, expected] : cases) {
    SCOPED_TRACE(addr);
    // The captured text grows from case to case, so only what lies beyond this length belongs to
    // the current one.
    const std::size_t before = printed().size();
    make(addr);
    handle("p", "one");
    handle("p", "two");
    const std::string out = printed().substr(before);
    const auto first = out.find(expected);
    ASSERT_EQ(first, 0u) << out;
    EXPECT_NE(out.find(expected, first + 1), std::string::npos) << "one line per datagram";
    // Two line breaks for two datagrams: a failure leaves no session behind, so the second
    // datagram goes through every step again and fails with a line of its own.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_EQ(fwd_->sessionCount(), 0u);
  }
}

TEST_F(UDPForwarderTest, CloseEndsEveryReaderBeforeItReturnsAndIgnoresLaterData) {
  LocalUDPService local;
  make(local.address());
  for (const char* peer : {"a", "b", "c"}) handle(peer, peer);
  ASSERT_TRUE(localDatagram(local, 2));
  ASSERT_EQ(fwd_->readerCount(), 3u);

  // Filled inside the coroutine straight after close() returns. Counting out here instead would
  // also pass if a reader ended a little later.
  std::optional<std::size_t> readersAtReturn;
  spawnTask(io_.get_executor(), [&]() -> asio::awaitable<void> {
    co_await fwd_->close();
    readersAtReturn = fwd_->readerCount();
  });
  ASSERT_TRUE(runUntil([&] { return readersAtReturn.has_value(); }));
  EXPECT_EQ(*readersAtReturn, 0u);
  EXPECT_EQ(fwd_->sessionCount(), 0u);

  // Tried with a peer that had a session before close() and with one that is new.
  handle("a", "after close");
  handle("d", "after close");
  EXPECT_EQ(fwd_->sessionCount(), 0u);
  runFor(50ms);
  EXPECT_EQ(local.datagramCount(), 3u);
}

TEST_F(UDPForwarderTest, ALocalDatagramTooLongToCarryIsDropped) {
  // Only IPv6 lets a datagram exceed the bound.
  std::unique_ptr<LocalUDPService> local;
  try {
    local = std::make_unique<LocalUDPService>(false, "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  make(local->address());
  handle("p", "hi");
  auto hi = localDatagram(*local, 0);
  ASSERT_TRUE(hi);
  // The datagram that is too long goes first, so the arrival of the second shows that the reader
  // has got past it.
  local->sendTo(hi->from, std::string(kMaxDatagram + 1, 'z'));
  local->sendTo(hi->from, std::string(kMaxDatagram, 'k'));
  ASSERT_TRUE(runUntil([&] { return !sent_.empty(); }));
  // Gives a wrongly forwarded second message time to appear before the count is checked.
  runFor(20ms);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].Data, std::string(kMaxDatagram, 'k'));
  EXPECT_EQ(fwd_->sessionCount(), 1u) << "the session lives on";
}

}  // namespace
}  // namespace portwick::tunnel
