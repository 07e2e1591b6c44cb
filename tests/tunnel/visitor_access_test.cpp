// Who gets in, through a real session against the fake control server: an HTTP tunnel's
// credentials and address rules, a TCP tunnel's refused connections and PROXY header, a UDP
// tunnel's refused peers; and what is told of refusals.
#include "tunnel/visitor_access.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <set>

#include "common/base64.hpp"
#include "common/tasks.hpp"
#include "net/proxy_protocol.hpp"
#include "protocol/message_types.hpp"
#include "support/local_http_server.hpp"
#include "support/local_services.hpp"
#include "support/run_until.hpp"
#include "support/tunnel_fixture.hpp"
#ifndef _WIN32
#include "support/process.hpp"
#include "support/real_services.hpp"
#endif
#include "tunnel/session.hpp"

namespace portwick::tunnel {
namespace {

namespace asio = boost::asio;
namespace msg = protocol::msg;
using protocol::HeaderMap;
using protocol::Message;
using test::FakeControlServer;
using test::LocalHttpServer;
using namespace std::chrono_literals;

// Builds an Authorization value by appending the base64 text to the scheme prefix, so "web:x"
// gives "Basic d2ViOng=". The user and password are joined by a colon before encoding, as the
// callers pass them.
std::string basic(std::string_view userAndPassword) {
  std::string out = "Basic ";
  appendBase64(out, userAndPassword);
  return out;
}

// A list that does not parse fails the test through EXPECT, because ASSERT cannot be used in a
// function that returns a value. The test then runs on with default rules, and the parse error's
// text in the output is the thing to look at first.
net::AddressRules rules(const std::vector<std::string>& allow,
                        const std::vector<std::string>& deny = {}) {
  auto r = net::AddressRules::parse(allow, deny);
  EXPECT_TRUE(r) << r.error().text();
  return r.value_or(net::AddressRules{});
}

// Handles a bad entry as rules() does. An entry is the user, a colon, then either the plain
// password or a crypt hash of it; both forms go through the same parse.
BasicAuth credentials(const std::vector<std::string>& entries) {
  auto a = BasicAuth::parse(entries);
  EXPECT_TRUE(a) << a.error().text();
  return a.value_or(BasicAuth{});
}

// Records every event the tunnel reports that this file looks at.
struct Heard final : EventObserver {
  // Holds its own strings, so a record can still be compared long after the callback that reported
  // it has returned.
  struct Seen {
    RefusedKind kind;
    RefusalReason reason;
    std::string address, method, url, connID;
    int status;
  };
  void refused(const Refusal& r) override {
    // The values are matched to the fields of Seen by position. Four of them are strings, so
    // swapping two would still compile and only show up as a wrong comparison in a test.
    refusals.push_back({r.kind, r.reason, std::string(r.address), std::string(r.method),
                        std::string(r.url), std::string(r.connID), r.status});
  }
  void tcpRejected(std::string_view connID, std::string_view why) override {
    rejected.emplace_back(connID, why);
  }
  std::vector<Seen> refusals;
  // Pairs of connection ID and reason, in the order the rejections were reported.
  std::vector<std::pair<std::string, std::string>> rejected;
};

// Runs one real client against the fake server and keeps the two things the tests look at: the
// recorded events and the first control connection. Server replies have to be set before
// startWith(), since the client registers during it; exchange() and anything else that sends
// through control_ only works after it.
class VisitorAccessTest : public test::TunnelFixture {
 protected:
  void startWith(Config cfg) {
    start(std::move(cfg));
    heard_ = std::make_shared<Heard>();
    // The observer goes in after start(), which provides client_, and before the test sends its
    // first request, so no refusal caused by the test goes unrecorded.
    client_->observeEvents(heard_);
    control_ = controlConnection(0);
  }

  // The http_response to `request`, once it has come.
  Message exchange(const Message& request) {
    control_->send(request);
    std::optional<Message> found;
    // Each poll scans all messages from the first one, because the registration and earlier
    // replies sit on the same connection. Both type and request ID must match. The zero wait keeps
    // waitMessage from blocking the thread that also has to run the client.
    runUntil([&] {
      for (std::size_t i = 0; i < control_->messageCount() && !found; ++i) {
        auto m = control_->waitMessage(i, 0ms);
        if (m && m->Type == msg::kHTTPResponse && m->RequestID == request.RequestID) found = m;
      }
      return found.has_value();
    });
    EXPECT_TRUE(found) << "no reply to " << request.RequestID;
    // With no reply, the failure is already recorded and an empty Message goes back, so the
    // caller's own checks run without touching an empty optional.
    return found.value_or(Message{});
  }

  std::shared_ptr<Heard> heard_;
  std::shared_ptr<FakeControlServer::Connection> control_;
};

// Puts the ID into the URL as well, so "denied" asks for "/denied?q=1". That is how the tests tie
// a request seen by the service, or a reported refusal, back to its case.
Message httpRequest(std::string id, std::string remote, HeaderMap headers) {
  Message m;
  m.Type = msg::kHTTPRequest;
  m.RequestID = std::move(id);
  m.Method = "GET";
  // Reads m.RequestID and not id, which has been moved from by now.
  m.URL = "/" + m.RequestID + "?q=1";
  m.RemoteAddr = std::move(remote);
  m.Headers = std::move(headers);
  return m;
}

// Addresses first, then credentials; the visitor is the last X-Forwarded-For entry when the
// field is there (the entries before it are the visitor's own to write), else remote_addr.
// A refused request gets the client's own answer and never reaches the service, and the
// credentials that let a request in never reach it either.
TEST_F(VisitorAccessTest, HTTPRequestsAreAdmittedByTheirAddressThenTheirCredentials) {
  LocalHttpServer local;
  server_.setRegisterReply(
      [](const Message&, std::size_t) { return FakeControlServer::registered("http", "t1", 0); });
  Config cfg = config("http", local.address());
  cfg.Auth = credentials({"web:correct horse", "ops:battery staple"});
  // The denied address lies inside the allowed /24, so the "denied" and "v4-mapped" cases pass
  // only if a deny rule wins over an allow rule that also matches.
  cfg.Addresses = rules({"203.0.113.0/24", "2001:db8::/32"}, {"203.0.113.9"});
  startWith(cfg);

  const std::string good = basic("web:correct horse");
  struct Case {
    std::string id, remote;
    HeaderMap headers;
    int status;  // 200: forwarded
    std::optional<RefusalReason> reason;
    std::string address;  // as the refusal shows it
  };
  // All cases go through one session, one after the other, and the checks below compare requests
  // and refusals by position, so the order here is the order expected there. Four cases are let in
  // and nine are refused. A new case needs status 200 with no reason, or another status with one.
  const std::vector<Case> cases = {
      {"in", "203.0.113.7:5555", {{"Authorization", {good}}}, 200, {}, ""},
      {"other-user",
       "203.0.113.7:5555",
       {{"authorization", {basic("ops:battery staple")}}},
       200,
       {},
       ""},
      {"no-credentials", "203.0.113.7:5555", {}, 401, RefusalReason::Auth, "203.0.113.7"},
      {"wrong-password",
       "203.0.113.7:5555",
       {{"Authorization", {basic("web:correct horsE")}}},
       401,
       RefusalReason::Auth,
       "203.0.113.7"},
      {"other-scheme",
       "203.0.113.7:5555",
       {{"Authorization", {"Bearer abc"}}},
       401,
       RefusalReason::Auth,
       "203.0.113.7"},
      // Credentials do not open a closed address.
      {"denied",
       "203.0.113.9:5555",
       {{"Authorization", {good}}},
       403,
       RefusalReason::Deny,
       "203.0.113.9"},
      {"elsewhere",
       "198.51.100.1:5555",
       {{"Authorization", {good}}},
       403,
       RefusalReason::NotAllowed,
       "198.51.100.1"},
      // A forged first entry does not count; the edge's own (last) entry does, whatever
      // remote_addr says.
      {"forged",
       "203.0.113.7:5555",
       {{"X-Forwarded-For", {"203.0.113.7, 198.51.100.1"}}, {"Authorization", {good}}},
       403,
       RefusalReason::NotAllowed,
       "198.51.100.1"},
      {"forwarded",
       "198.51.100.1:5555",
       {{"X-Forwarded-For", {"198.51.100.1,203.0.113.8"}}, {"Authorization", {good}}},
       200,
       {},
       ""},
      {"forwarded-garbage",
       "203.0.113.7:5555",
       {{"X-Forwarded-For", {"203.0.113.7, unknown"}}, {"Authorization", {good}}},
       403,
       RefusalReason::UnknownAddress,
       "unknown"},
      {"no-address", "", {{"Authorization", {good}}}, 403, RefusalReason::UnknownAddress, ""},
      {"v6", "[2001:db8::5]:443", {{"Authorization", {good}}}, 200, {}, ""},
      {"v4-mapped",
       "[::ffff:203.0.113.9]:443",
       {{"Authorization", {good}}},
       403,
       RefusalReason::Deny,
       "203.0.113.9"},
  };
  std::vector<std::string> forwarded;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Waits for the reply before the next case starts, which is what makes the order of forwarded
    // requests and of refusals predictable.
    const Message r = exchange(httpRequest(c.id, c.remote, c.headers));
    EXPECT_EQ(r.StatusCode, c.status);
    // A refusal is an ordinary HTTP answer with a status and body; the message's Error field stays
    // empty for refused and forwarded requests alike.
    EXPECT_EQ(r.Error, "");
    if (c.status == 200) {
      forwarded.push_back(c.id);
      continue;
    }
    const auto challenge = r.Headers.find("Www-Authenticate");
    if (c.status == 401) {
      // Must stop the test here, since the next line dereferences the iterator.
      ASSERT_NE(challenge, r.Headers.end());
      EXPECT_EQ(challenge->second, std::vector<std::string>{"Basic realm=\"portwick\""});
      EXPECT_EQ(r.Body, "Unauthorized\n");
    } else {
      // Only a 401 asks for credentials. A 403 comes from the address, which no password can
      // change, so it must carry no challenge.
      EXPECT_EQ(challenge, r.Headers.end());
      EXPECT_EQ(r.Body, "Forbidden\n");
    }
  }

  // The service saw the requests let in, and none of their credentials.
  ASSERT_EQ(local.requestCount(), forwarded.size());
  for (std::size_t i = 0; i < forwarded.size(); ++i) {
    auto got = local.waitRequest(i);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->target, "/" + forwarded[i] + "?q=1");
    EXPECT_EQ(got->count("Authorization"), 0u) << forwarded[i];
  }
  // Each refusal reported once, with the address as it was judged.
  std::vector<Heard::Seen> expected;
  // Derives the expected refusals from the table, so the cases without a reason leave no entry and
  // the rest keep their order.
  for (const Case& c : cases) {
    if (c.reason) {
      expected.push_back(
          {RefusedKind::HTTP, *c.reason, c.address, "GET", "/" + c.id + "?q=1", "", c.status});
    }
  }
  // Stops on a difference in count, because the loop below indexes both lists by the same number.
  ASSERT_EQ(heard_->refusals.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].url);
    EXPECT_EQ(heard_->refusals[i].reason, expected[i].reason);
    EXPECT_EQ(heard_->refusals[i].address, expected[i].address);
    EXPECT_EQ(heard_->refusals[i].url, expected[i].url);
    EXPECT_EQ(heard_->refusals[i].status, expected[i].status);
  }
  EXPECT_EQ(printed().find("refused"), std::string::npos) << "no line per refusal";
}

// pass-auth: the service gets the Authorization field that let the request in.
TEST_F(VisitorAccessTest, PassAuthKeepsTheCredentialsForTheService) {
  LocalHttpServer local;
  server_.setRegisterReply(
      [](const Message&, std::size_t) { return FakeControlServer::registered("http", "t1", 0); });
  Config cfg = config("http", local.address());
  cfg.Auth = credentials({"web:correct horse"});
  cfg.PassAuth = true;
  startWith(cfg);
  // The request has no remote address and still gets through: without address rules an unknown
  // visitor is not refused, unlike the "no-address" case of the test above.
  const Message r =
      exchange(httpRequest("kept", "", {{"Authorization", {basic("web:correct horse")}}}));
  EXPECT_EQ(r.StatusCode, 200);
  auto got = local.waitRequest(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header("Authorization"), basic("web:correct horse"));
}

// Adds a local TCP service and a server that accepts each data connection. The attach reply is set
// in the constructor, ahead of startWith(), and a test may replace it before starting the client.
class TCPAccessTest : public VisitorAccessTest {
 protected:
  TCPAccessTest() {
    server_.setAttachReply([](const Message&, std::size_t) {
      return FakeControlServer::AttachAnswer{FakeControlServer::attachReply("attached")};
    });
  }
  // Only sends the request and does not wait. The outcome shows up as a tcp_reject on the control
  // connection or as a new data connection, and the caller waits for whichever it expects.
  void open(const std::string& connID, const std::string& remote) {
    Message m;
    m.Type = msg::kTCPOpen;
    m.ConnID = connID;
    m.RemoteAddr = remote;
    control_->send(m);
  }
  test::LocalTCPService local_;
};

// A refused connection gets its tcp_reject before anything connects: no local connection, no
// data connection, no line per attempt. The others are joined as ever.
TEST_F(TCPAccessTest, RefusedConnectionsAreRejectedBeforeAnythingConnects) {
  Config cfg = config("tcp", local_.address());
  cfg.Addresses = rules({"127.0.0.0/8", "::1"}, {"127.0.0.2/32"});
  startWith(cfg);
  const std::pair<std::string, std::string> refused[] = {
      {"denied", "127.0.0.2:4000"},
      {"elsewhere", "192.0.2.1:4000"},
      {"nameless", "visitor.example.com:4000"},
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    open(refused[i].first, refused[i].second);
    // Message 0 is the client's registration, so the reject for refused[i] is message i + 1.
    // Waiting for it before the next open keeps the three in order.
    auto reject = messageOn(*control_, i + 1);
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->Type, msg::kTCPReject);
    EXPECT_EQ(reject->ConnID, refused[i].first);
  }
  EXPECT_EQ(messageOn(*control_, 1)->Error, "refused by the tunnel's address rules (deny)");
  EXPECT_EQ(messageOn(*control_, 2)->Error, "refused by the tunnel's address rules (not-allowed)");
  EXPECT_EQ(messageOn(*control_, 3)->Error,
            "refused by the tunnel's address rules (unknown-address)");
  // Opened after the refused ones on the same session. That its data connection has index 0
  // already shows that the others made none.
  open("in", "[::1]:4000");
  auto data = dataConnection(0);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->waitMessage(0)->ConnID, "in");
  // Attaching to the server and connecting to the local service are separate steps, so the
  // accepted count has to be waited for before it is compared.
  ASSERT_TRUE(runUntil([&] { return local_.acceptedCount() == 1; }));

  EXPECT_EQ(server_.dataConnectionCount(), 1u);
  EXPECT_EQ(local_.acceptedCount(), 1u) << "a refused visitor never reaches the service";
  ASSERT_EQ(heard_->refusals.size(), 3u);
  EXPECT_EQ(heard_->refusals[0].address, "127.0.0.2");
  EXPECT_EQ(heard_->refusals[0].connID, "denied");
  // An address that cannot be parsed is reported just as it came, port included, while the parsed
  // one above is shown without its port.
  EXPECT_EQ(heard_->refusals[2].address, "visitor.example.com:4000");
  EXPECT_EQ(heard_->rejected.size(), 3u) << "each tcp_open is followed by its tcp_reject";
  EXPECT_EQ(printed().find("rejected"), std::string::npos) << printed();
}

struct ProxyCase {
  int version;
  std::string remote;
  std::string header;  // empty: as the header's own function makes it
};

class ProxyHeaderTest : public TCPAccessTest, public ::testing::WithParamInterface<ProxyCase> {};

// Each local connection starts with the PROXY header, in front of the first bytes: the
// visitor as remote_addr gives it, the tunnel's public address as the destination.
TEST_P(ProxyHeaderTest, TheHeaderGoesInFrontOfTheFirstBytes) {
  const ProxyCase& c = GetParam();
  server_.setRegisterReply([](const Message&, std::size_t) {
    Message m = FakeControlServer::registered("tcp", "t1", 30001);
    m.PublicTCPHost = "198.51.100.20";
    return m;
  });
  // The first bytes of the public connection come with the attach reply.
  server_.setAttachReply([](const Message&, std::size_t) {
    // "hello" follows the attach reply directly, so the client may read both at once. These bytes
    // belong to the visitor's stream and must reach the service after the header, neither lost nor
    // sent ahead of it.
    return FakeControlServer::AttachAnswer{FakeControlServer::attachReply("attached") + "hello"};
  });
  Config cfg = config("tcp", local_.address());
  cfg.ProxyProtocol = c.version;
  startWith(cfg);
  open("c", c.remote);
  ASSERT_TRUE(dataConnection(0));
  std::shared_ptr<test::LocalTCPService::Connection> conn;
  ASSERT_TRUE(runUntil([&] { return (conn = local_.waitAccepted(0, 0ms)) != nullptr; }));
  // Version 1 is compared with literal text. For version 2 the expected bytes come from the same
  // function the tunnel's header code offers, so those cases check the placement and the addresses
  // used, not the binary layout itself.
  const std::string header =
      !c.header.empty()
          ? c.header
          : net::proxyProtocolHeader(
                c.version, net::visitorEndpoint(c.remote),
                asio::ip::tcp::endpoint(asio::ip::make_address("198.51.100.20"), 30001));
  // Waits for the header plus the five bytes of "hello"; comparing earlier could see only part of
  // the stream.
  ASSERT_TRUE(runUntil([&] { return conn->waitReceived(header.size() + 5, 0ms); }));
  EXPECT_EQ(conn->received(), header + "hello");
}

// One header names both ends in a single address family. An IPv6 visitor with the IPv4 destination
// therefore gets "::" as destination, with both ports kept. An empty remote address gives the
// UNKNOWN form.
INSTANTIATE_TEST_SUITE_P(
    Versions, ProxyHeaderTest,
    ::testing::Values(
        ProxyCase{1, "203.0.113.7:4711", "PROXY TCP4 203.0.113.7 198.51.100.20 4711 30001\r\n"},
        ProxyCase{1, "[2001:db8::7]:4711", "PROXY TCP6 2001:db8::7 :: 4711 30001\r\n"},
        ProxyCase{1, "", "PROXY UNKNOWN\r\n"}, ProxyCase{2, "[2001:db8::7]:4711", ""},
        ProxyCase{2, "garbage", ""}));

// A refused peer gets no socket: its datagrams are dropped, each one counted.
TEST_F(VisitorAccessTest, RefusedUDPPeersGetNoSocket) {
  test::LocalUDPService local;
  Config cfg = config("udp", local.address());
  cfg.Addresses = rules({"127.0.0.0/8"}, {"127.0.0.2"});
  startWith(cfg);
  auto datagram = [&](std::string connID, std::string remote, std::string data) {
    Message m;
    m.Type = msg::kUDPData;
    m.ConnID = std::move(connID);
    m.RemoteAddr = std::move(remote);
    m.Data = std::move(data);
    control_->send(m);
  };
  datagram("bad", "127.0.0.2:53", "one");
  // The same peer again: it must be reported a second time, so refusals[1] is this datagram and
  // the total is three, not two.
  datagram("bad", "127.0.0.2:53", "two");
  datagram("far", "192.0.2.1:53", "three");
  // Sent last, so when it arrives as the service's first datagram, the three sent before it have
  // not been passed on ahead of it.
  datagram("good", "127.0.0.3:53", "four");
  std::optional<test::LocalUDPService::Datagram> d;
  ASSERT_TRUE(runUntil([&] { return (d = local.waitDatagram(0, 0ms)).has_value(); }));
  EXPECT_EQ(d->bytes, "four");
  ASSERT_TRUE(runUntil([&] { return heard_->refusals.size() == 3; }));
  EXPECT_EQ(local.datagramCount(), 1u);
  EXPECT_EQ(heard_->refusals[0].reason, RefusalReason::Deny);
  EXPECT_EQ(heard_->refusals[1].connID, "bad");
  EXPECT_EQ(heard_->refusals[2].reason, RefusalReason::NotAllowed);
  EXPECT_EQ(heard_->refusals[2].kind, RefusedKind::UDP);
}

TEST(VisitorAddressTest, TheLastForwardedEntryElseRemoteAddr) {
  const std::pair<HeaderMap, std::string> cases[] = {
      {{}, "203.0.113.1:80"},
      {{{"X-Forwarded-For", {"198.51.100.1"}}}, "198.51.100.1"},
      {{{"X-Forwarded-For", {"10.0.0.1, 10.0.0.2 ,  198.51.100.1 "}}}, "198.51.100.1"},
      {{{"X-Forwarded-For", {"10.0.0.1", "198.51.100.2"}}}, "198.51.100.2"},
      // The edge's own spelling wins over one that a visitor's field may have kept.
      {{{"X-Forwarded-For", {"198.51.100.1"}}, {"x-forwarded-for", {"10.0.0.9"}}}, "198.51.100.1"},
      {{{"x-forwarded-for", {"10.0.0.9"}}}, "10.0.0.9"},
      {{{"X-Forwarded-For", {""}}}, ""},
  };
  for (const auto& [headers, address] : cases) {
    Message m;
    m.RemoteAddr = "203.0.113.1:80";
    m.Headers = headers;
    EXPECT_EQ(httpVisitorAddress(m), address);
  }
}

// The counts stand in the order auth, deny, not-allowed, unknown-address. The total is their sum
// (35 + 2 = 37), zero counts are left out, and the noun takes an "s" unless the total is 1.
// Periods below a second are shown in ms, and 1500 ms becomes 1.5 s.
TEST(RefusalSummaryTest, CountsByReasonInOrder) {
  using Counts = std::array<std::uint64_t, kRefusalReasonNames.size()>;
  EXPECT_EQ(refusalSummaryLine("request", Counts{35, 2, 0, 0}, 10s),
            "refused 37 requests in the last 10 s (auth 35, deny 2)\n");
  EXPECT_EQ(refusalSummaryLine("connection", Counts{0, 0, 1, 0}, 10s),
            "refused 1 connection in the last 10 s (not-allowed 1)\n");
  EXPECT_EQ(refusalSummaryLine("datagram", Counts{0, 3, 0, 4}, 250ms),
            "refused 7 datagrams in the last 250 ms (deny 3, unknown-address 4)\n");
  EXPECT_EQ(refusalSummaryLine("request", Counts{1, 0, 0, 0}, 1500ms),
            "refused 1 request in the last 1.5 s (auth 1)\n");
}

// One line at most per period while refusals come, none while they do not.
TEST(RefusalSummaryTest, OneLineAPeriodWhileRefusalsCome) {
  asio::io_context io;
  test::CapturedOutput captured;
  StatusOutput out(captured.file());
  Config cfg;
  cfg.Proto = "http";
  cfg.Addresses = rules({"127.0.0.1"});
  auto access = std::make_shared<VisitorAccess>(io.get_executor(), cfg, out, 40ms);
  // Reports a refusal directly, without a request being judged, so a reason can be counted whether
  // or not the configuration could produce it.
  auto refuse = [&](RefusalReason r) { access->refused({.kind = RefusedKind::HTTP, .reason = r}); };
  // Flushes first, since StatusOutput may still hold text that has not reached the captured file.
  auto lines = [&] {
    out.flush();
    return captured.text();
  };
  refuse(RefusalReason::Auth);
  refuse(RefusalReason::Deny);
  refuse(RefusalReason::Auth);
  // All three refusals were made before the io_context ran, so they fall into one period and one
  // line.
  ASSERT_TRUE(test::runUntil(io, [&] { return !lines().empty(); }));
  EXPECT_EQ(lines(), "refused 3 requests in the last 40 ms (auth 2, deny 1)\n");
  refuse(RefusalReason::UnknownAddress);
  // The first and last newline differ only once a second line has ended.
  ASSERT_TRUE(test::runUntil(io, [&] {
    const std::string all = lines();
    return all.find('\n') != all.rfind('\n');
  }));
  // The second line counts 1, not 4: the counts start again from zero after each summary.
  EXPECT_EQ(lines(),
            "refused 3 requests in the last 40 ms (auth 2, deny 1)\n"
            "refused 1 request in the last 40 ms (unknown-address 1)\n");
  // Quiet: the periods pass without a line.
  io.restart();
  // Covers more than three periods of 40 ms. The restart before it matters because a stopped
  // io_context would return from run_for at once, and the check would pass without any time going
  // by.
  io.run_for(150ms);
  const std::string all = lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
}

#ifndef _WIN32
// A hash is checked on a worker, once per set of credentials: the same Authorization value
// is remembered (up to kVerifiedCredentials of them), a wrong one never is.
TEST(VisitorAccessHashTest, VerifiedCredentialsAreRemembered) {
  const std::string mkpasswd = test::findProgram({"/usr/bin/mkpasswd"});
  if (mkpasswd.empty()) GTEST_SKIP() << "mkpasswd (whois) is not installed";
  // 1000 rounds is the lowest number SHA-512 crypt accepts, which keeps each check short. The
  // password contains spaces, so it also has to survive the header unchanged.
  test::Process p({mkpasswd, "-m", "sha-512", "-R", "1000", "pass word 1"}, {});
  ASSERT_EQ(p.wait(), 0) << p.err();
  std::string hash = p.out();
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();

  asio::io_context io;
  test::CapturedOutput captured;
  StatusOutput out(captured.file());
  Config cfg;
  cfg.Proto = "http";
  cfg.Auth = credentials({"web:" + hash});
  auto access = std::make_shared<VisitorAccess>(io.get_executor(), cfg, out, 10s);
  auto admitted = [&](std::string authorization) {
    // The outer optional says whether admit() has finished, the inner one why it refused. An empty
    // inner value inside a set outer one means the visitor was let in.
    std::optional<std::optional<RefusalReason>> verdict;
    Message m;
    m.Headers["Authorization"] = {std::move(authorization)};
    spawnTask(io.get_executor(),
              [&]() -> asio::awaitable<void> { verdict = co_await access->admit(m); });
    EXPECT_TRUE(test::runUntil(io, [&] { return verdict.has_value(); }));
    return verdict && !verdict->has_value();
  };
  EXPECT_TRUE(admitted(basic("web:pass word 1")));
  EXPECT_TRUE(admitted(basic("web:pass word 1")));
  EXPECT_EQ(access->rememberedCredentials(), 1u);
  EXPECT_FALSE(admitted(basic("web:pass word 2")));
  EXPECT_EQ(access->rememberedCredentials(), 1u) << "a wrong password is never remembered";
  // Values that differ in their spaces carry the same credentials, each remembered alone:
  // the oldest make room.
  for (std::size_t i = 1; i <= kVerifiedCredentials + 5; ++i) {
    EXPECT_TRUE(admitted(basic("web:pass word 1") + std::string(i, ' ')));
  }
  EXPECT_EQ(access->rememberedCredentials(), kVerifiedCredentials);
}
#endif

}  // namespace
}  // namespace portwick::tunnel
