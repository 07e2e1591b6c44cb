// The control port against real sockets: registration, identities, and bad input.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "protocol/message_types.hpp"

namespace portwick::devserver::test {
namespace {

namespace msg = protocol::msg;
using SystemClock = std::chrono::system_clock;

// Each case registers on a connection of its own, because a refusal ends the connection. The
// protocol name is matched by exact case, so "HTTP" is refused just like "ftp".
TEST(DevServerControlTest, RegistrationAnswersByProtocol) {
  RunningServer server;
  Wire wire;
  const struct {
    std::string proto;
    std::string token;
    std::string type;
    std::string error;
  } cases[] = {
      {"http", "dev", "registered", ""},
      {"tcp", "dev", "registered", ""},
      {"udp", "dev", "registered", ""},
      {"http", "wrong", "error", "invalid token"},
      {"ftp", "dev", "error", "unsupported protocol \"ftp\""},
      {"HTTP", "dev", "error", "unsupported protocol \"HTTP\""},
  };
  for (const auto& c : cases) {
    auto conn = wire.connect(server.controlPort());
    ASSERT_TRUE(conn) << conn.error().text();
    // Rounded down to whole microseconds: a stamp cut to that precision within the same
    // microsecond would otherwise seem to come before the request.
    const auto before = std::chrono::floor<std::chrono::microseconds>(SystemClock::now());
    auto answer = wire.registerTunnel(**conn, c.proto, c.token);
    const auto after = SystemClock::now();
    ASSERT_TRUE(answer) << c.proto << ": " << answer.error().text();
    EXPECT_EQ(answer->Type, c.type) << c.proto << "/" << c.token;
    EXPECT_EQ(answer->Error, c.error) << c.proto << "/" << c.token;
    // Stamped with the edge's clock, which is ours, as a real edge stamps what it sends.
    const auto stamped = answer->CreatedAt.instant();
    ASSERT_TRUE(stamped) << answer->CreatedAt.text;
    EXPECT_LE(before, *stamped) << answer->CreatedAt.text;
    EXPECT_LE(*stamped, after) << answer->CreatedAt.text;
    // A refusal is a normal message followed by the end of the stream, so a second read has to
    // fail with EOF. The checks below need a tunnel and are skipped.
    if (c.type == "error") {
      auto after = wire.read(**conn);
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().text(), "EOF") << "a refused connection is closed";
      continue;
    }
    EXPECT_EQ(answer->Proto, c.proto);
    EXPECT_FALSE(answer->TunnelID.empty());
    ASSERT_GT(answer->ListenPort, 0);
    const auto port = static_cast<std::uint16_t>(answer->ListenPort);
    // The two address fields exclude each other: HTTP tunnels report a URL, while TCP and UDP
    // tunnels report a bare host to be used with ListenPort.
    if (c.proto == "http") {
      EXPECT_EQ(answer->PublicURL, "http://127.0.0.1:" + std::to_string(port));
      EXPECT_EQ(answer->PublicTCPHost, "");
    } else {
      EXPECT_EQ(answer->PublicTCPHost, "127.0.0.1");
      EXPECT_EQ(answer->PublicURL, "");
    }
    // The dial is a TCP connect, which proves nothing about a UDP port.
    if (c.proto != "udp") {
      EXPECT_TRUE(wire.dial(port)) << "the public port of a " << c.proto << " tunnel listens";
    }
  }
  EXPECT_TRUE(server.waitLog("register refused: invalid token"));
  EXPECT_TRUE(server.waitLog("register refused: unsupported protocol \"ftp\""));
}

// The requested identity becomes the first label of the SRV host: "mc1" and the domain
// "play.example.com" give "mc1.play.example.com". Port 0 in the call asks for no particular port.
TEST(DevServerControlTest, MinecraftTunnelsReportTheSRVOutcome) {
  auto opts = testOptions();
  opts.srvDomain = "play.example.com";
  RunningServer server(opts);
  Wire wire;
  auto conn = wire.connect(server.controlPort());
  ASSERT_TRUE(conn);
  auto answer = wire.registerTunnel(**conn, "tcp", "dev", "mc1", 0, "minecraft");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(answer->AutoSRVConfigured);
  EXPECT_EQ(answer->AutoSRVHost, "mc1.play.example.com");
}

TEST(DevServerControlTest, RequestedIdentityAndPortAreHonouredWhenFree) {
  RunningServer server;
  Wire wire;
  std::string id;
  std::int64_t port = 0;
  {
    auto conn = wire.connect(server.controlPort());
    ASSERT_TRUE(conn);
    auto first = wire.registerTunnel(**conn, "tcp");
    ASSERT_TRUE(first) << first.error().text();
    id = first->TunnelID;
    port = first->ListenPort;
  }  // the client goes away: identity and port are free again
  // The server notices the closed socket on its own thread. Without waiting for this line, the
  // next registration could arrive while the old tunnel still holds its identity and port.
  ASSERT_TRUE(server.waitLog("tunnel " + id + ": closed"));

  auto again = wire.connect(server.controlPort());
  ASSERT_TRUE(again);
  auto second = wire.registerTunnel(**again, "tcp", "dev", id, port);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->TunnelID, id);
  EXPECT_EQ(second->ListenPort, port);

  // While that tunnel lives, the same requests get a fresh identity and another port.
  auto third = wire.connect(server.controlPort());
  ASSERT_TRUE(third);
  auto taken = wire.registerTunnel(**third, "tcp", "dev", id, port);
  ASSERT_TRUE(taken) << taken.error().text();
  // A taken identity or port is a wish that can't be met, not an error: the client is still
  // registered, under other values.
  EXPECT_EQ(taken->Type, msg::kRegistered);
  EXPECT_NE(taken->TunnelID, id);
  EXPECT_NE(taken->ListenPort, port);
  EXPECT_TRUE(server.waitLog("which is taken"));

  // An identity that is not a plain name is not granted.
  auto fourth = wire.connect(server.controlPort());
  ASSERT_TRUE(fourth);
  // Here too the registration itself succeeds; only the requested name is replaced.
  auto odd = wire.registerTunnel(**fourth, "udp", "dev", "../x y", 0);
  ASSERT_TRUE(odd);
  EXPECT_NE(odd->TunnelID, "../x y");
}

// Bad input ends only the connection that sent it, with a log line; a tunnel registered
// beforehand keeps working throughout.
TEST(DevServerControlTest, BadInputEndsOnlyThatConnection) {
  auto opts = testOptions();
  // These values reappear in the expected log texts: 64 * 1024 is the 65536 in "message exceeds
  // 65536 bytes", and the 300 ms below is the limit the silent clients run into. That limit is
  // also far below the 5 s for which readToEnd waits, so the server acts first.
  opts.maxMessage = 64 * 1024;
  opts.handshakeTimeout = std::chrono::milliseconds(300);
  RunningServer server(opts);
  Wire wire;
  auto good = wire.connect(server.controlPort());
  ASSERT_TRUE(good);
  auto reg = wire.registerTunnel(**good, "tcp");
  ASSERT_TRUE(reg);

  // The two large cases reach the size bound differently: "huge" is a complete message of just
  // over 100 KiB, while "never ending" leaves its string open, so the bound has to apply before a
  // message is complete. "silent" and "half a message" both end by the handshake time limit, since
  // a partial message doesn't satisfy it.
  const struct {
    std::string name;
    std::string bytes;
    std::string logged;
  } cases[] = {
      {"garbage", "\x01\x02 not json at all\n", "invalid character"},
      {"not an object", "[1,2,3]\n", "cannot unmarshal"},
      {"wrong kind", R"({"type":"register","listen_port":"80"})", "cannot unmarshal"},
      {"huge", R"({"type":"register","token":")" + std::string(100 * 1024, 'a') + "\"}",
       "message exceeds 65536 bytes"},
      {"never ending", R"({"type":"register","token":")" + std::string(200 * 1024, 'b'),
       "message exceeds 65536 bytes"},
      {"silent", "", "no message within 300 ms"},
      {"half a message", R"({"type":"regis)", "no message within 300 ms"},
      {"other first message", R"({"type":"udp_data","conn_id":"x"})", "first message of type"},
  };
  for (const auto& c : cases) {
    auto s = wire.dial(server.controlPort());
    ASSERT_TRUE(s) << c.name;
    if (!c.bytes.empty()) (void)wire.write(*s, c.bytes);  // the server may cut in early
    auto rest = wire.readToEnd(*s);
    // Closed by the server, either cleanly or with a reset when it left bytes unread.
    if (rest) {
      EXPECT_EQ(rest->find("registered"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(server.waitLog(c.logged)) << c.name << "\n" << server.log();
  }

  // The registered tunnel is still served.
  auto visitor = wire.dial(static_cast<std::uint16_t>(reg->ListenPort));
  ASSERT_TRUE(visitor);
  // The visitor's connection makes the server announce it on the tunnel's control connection. By
  // now that connection is older than the 300 ms handshake limit, so this also shows that the
  // limit ends with registration.
  auto open = wire.read(**good);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->Type, msg::kTCPOpen);
}

// A client whose control messages grow without bound or who stops reading loses its
// tunnel, and only its own.
TEST(DevServerControlTest, ClientThatMisbehavesAfterRegistrationLosesOnlyItsTunnel) {
  auto opts = testOptions();
  opts.maxMessage = 64 * 1024;
  opts.maxBacklog = 256 * 1024;
  // A visitor's body of 900 KiB stays below this 1 MiB bound, so the requests further down are
  // stopped by the backlog and not by their own size.
  opts.maxBody = 1 << 20;
  RunningServer server(opts);
  Wire wire;
  auto bystander = wire.connect(server.controlPort());
  ASSERT_TRUE(bystander);
  auto other = wire.registerTunnel(**bystander, "http");
  ASSERT_TRUE(other);

  // An oversized message.
  auto big = wire.connect(server.controlPort());
  ASSERT_TRUE(big);
  auto bigReg = wire.registerTunnel(**big, "http");
  ASSERT_TRUE(bigReg);
  protocol::Message huge;
  huge.Type = msg::kHTTPResponse;
  huge.RequestID = "r1";
  // 100 KiB of body is over the 64 KiB message bound set above. The send result is ignored because
  // the server may close the connection before all of it is written.
  huge.Body = std::string(100 * 1024, 'x');
  (void)wire.send(**big, huge);
  EXPECT_TRUE(server.waitLog("tunnel " + bigReg->TunnelID + ": closed: control message exceeds"))
      << server.log();

  // A client that never reads: visitors' requests pile up until it is cut off.
  auto deaf = wire.connect(server.controlPort(), 4096);  // a small window fills up fast
  ASSERT_TRUE(deaf);
  auto deafReg = wire.registerTunnel(**deaf, "http");
  ASSERT_TRUE(deafReg);
  const auto port = static_cast<std::uint16_t>(deafReg->ListenPort);
  std::vector<Wire::Outcome<Reply>> visitors;
  for (int i = 0; i < 8; ++i) {
    // start only queues the request; all eight progress together once something waits on the wire.
    // Nobody reads from this client, so one blocking request after another would never build up
    // the load. Together the bodies are 8 * 900 KiB, about 7 MB, against a backlog bound of 256
    // KiB.
    visitors.push_back(
        wire.start(Wire::httpTask(port, "POST", "/", std::string(900 * 1024, 'p')), 10s));
  }
  for (auto& v : visitors) {
    auto r = wire.wait(v);
    // A visitor whose connection breaks gets no reply at all, which is accepted. Any reply that
    // does arrive has to be a 502.
    if (r) {
      EXPECT_EQ(r->status, 502u) << "visitors of a lost tunnel get 502";
    }
  }
  EXPECT_TRUE(server.waitLog("tunnel " + deafReg->TunnelID + ": closed: client is not reading"))
      << server.log();

  // The bystander still relays.
  auto visitor = wire.start(
      Wire::httpTask(static_cast<std::uint16_t>(other->ListenPort), "GET", "/still-here"));
  // The visitor is started in the background because this same thread has to answer it: a blocking
  // request would wait for a reply that nobody could send. The read drives both connections.
  auto req = wire.read(**bystander);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->URL, "/still-here");
  protocol::Message ok;
  ok.Type = msg::kHTTPResponse;
  // The identifier is copied from the request so that the server can match the answer to the
  // waiting visitor.
  ok.RequestID = req->RequestID;
  ok.StatusCode = 200;
  ASSERT_TRUE(wire.send(**bystander, ok));
  auto reply = wire.wait(visitor);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 200u);
}

}  // namespace
}  // namespace portwick::devserver::test
