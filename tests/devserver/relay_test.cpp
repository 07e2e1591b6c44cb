// The public side of each kind of tunnel, with the test playing both the visitor and the
// client on real sockets.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <thread>

#include "harness.hpp"
#include "http/fields.hpp"
#include "http_relay.hpp"
#include "protocol/message_types.hpp"

namespace portwick::devserver::test {
namespace {

namespace msg = protocol::msg;

// A registered tunnel of the test's client.
struct Registered {
  std::unique_ptr<Conn> conn;
  protocol::Message answer;
  std::uint16_t port() const { return static_cast<std::uint16_t>(answer.ListenPort); }
};

Registered registerOrDie(Wire& wire, RunningServer& server, const std::string& proto) {
  auto conn = wire.connect(server.controlPort());
  EXPECT_TRUE(conn) << conn.error().text();
  auto answer = wire.registerTunnel(**conn, proto);
  EXPECT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->Type, msg::kRegistered);
  return {std::move(*conn), *answer};
}

protocol::Message httpResponse(const std::string& id, int status, std::string body,
                               protocol::HeaderMap headers = {}) {
  protocol::Message m;
  m.Type = msg::kHTTPResponse;
  m.RequestID = id;
  m.StatusCode = status;
  m.Body = std::move(body);
  m.Headers = std::move(headers);
  return m;
}

TEST(DevServerHTTPTest, VisitorRequestsTravelAsMessagesAndRepliesComeBack) {
  RunningServer server;
  Wire wire;
  auto t = registerOrDie(wire, server, "http");

  // Two requests in flight, answered in the opposite order: matched by request_id.
  const std::string upload(3 << 20, 'u');
  auto first =
      wire.start(Wire::httpTask(t.port(), "PUT", "/up?x=1", upload, {{"X-Custom", "one"}}));
  auto req1 = wire.read(*t.conn);
  ASSERT_TRUE(req1) << req1.error().text();
  auto second = wire.start(Wire::httpTask(t.port(), "GET", "/down"));
  auto req2 = wire.read(*t.conn);
  ASSERT_TRUE(req2) << req2.error().text();

  EXPECT_EQ(req1->Type, msg::kHTTPRequest);
  EXPECT_EQ(req1->Method, "PUT");
  EXPECT_EQ(req1->URL, "/up?x=1");
  EXPECT_EQ(req1->Host, "127.0.0.1:" + std::to_string(t.port()));
  EXPECT_EQ(req1->Headers["X-Custom"], std::vector<std::string>{"one"});
  EXPECT_TRUE(req1->Body == upload) << "the upload arrives whole";
  EXPECT_EQ(req2->URL, "/down");
  EXPECT_NE(req1->RequestID, req2->RequestID);

  const std::string download(2 << 20, 'd');
  ASSERT_TRUE(wire.send(*t.conn, httpResponse(req2->RequestID, 200, download,
                                              {{"Content-Type", {"application/octet-stream"}}})));
  ASSERT_TRUE(
      wire.send(*t.conn, httpResponse(req1->RequestID, 201, "stored", {{"Location", {"/up/1"}}})));
  auto r2 = wire.wait(second);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->status, 200u);
  EXPECT_TRUE(r2->body == download);
  EXPECT_EQ(r2->headers["Content-Type"], "application/octet-stream");
  auto r1 = wire.wait(first);
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->status, 201u);
  EXPECT_EQ(r1->body, "stored");
  EXPECT_EQ(r1->headers["Location"], "/up/1");
  EXPECT_TRUE(server.waitLog("PUT /up?x=1 -> 201"));
}

TEST(DevServerHTTPTest, FailuresBecome502AndSilenceBecomes504) {
  auto opts = testOptions();
  opts.httpTimeout = std::chrono::milliseconds(300);
  opts.maxBody = 1024;
  RunningServer server(opts);
  Wire wire;
  auto t = registerOrDie(wire, server, "http");

  auto failed = wire.start(Wire::httpTask(t.port(), "GET", "/a"));
  auto req = wire.read(*t.conn);
  ASSERT_TRUE(req);
  protocol::Message error;
  error.Type = msg::kHTTPResponse;
  error.RequestID = req->RequestID;
  error.Error = "dial tcp 127.0.0.1:8000: connection refused";
  ASSERT_TRUE(wire.send(*t.conn, error));
  auto r = wire.wait(failed);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 502u);
  EXPECT_EQ(r->body, "dial tcp 127.0.0.1:8000: connection refused\n");

  auto silent = wire.start(Wire::httpTask(t.port(), "GET", "/slow"));
  auto slowReq = wire.read(*t.conn);
  ASSERT_TRUE(slowReq);
  r = wire.wait(silent);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 504u);
  EXPECT_TRUE(server.waitLog("GET /slow: no reply within 300 ms, answered 504"));
  // A reply after the limit is dropped; the tunnel goes on.
  ASSERT_TRUE(wire.send(*t.conn, httpResponse(slowReq->RequestID, 200, "late")));

  r = wire.http(t.port(), "POST", "/big", std::string(2048, 'x'));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 413u);
  EXPECT_TRUE(server.waitLog("request body over 1024 bytes"));

  auto garbage = wire.dial(t.port());
  ASSERT_TRUE(garbage);
  ASSERT_TRUE(wire.write(*garbage, "NOT HTTP AT ALL\r\n\r\n"));
  auto text = wire.readToEnd(*garbage);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->starts_with("HTTP/1.1 400")) << *text;

  // The tunnel still relays after all that.
  auto ok = wire.start(Wire::httpTask(t.port(), "GET", "/ok"));
  auto okReq = wire.read(*t.conn);
  ASSERT_TRUE(okReq);
  EXPECT_EQ(okReq->URL, "/ok") << "no stray request reached the client";
  ASSERT_TRUE(wire.send(*t.conn, httpResponse(okReq->RequestID, 200, "fine")));
  r = wire.wait(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

// A visitor that waits for "100 Continue" before its body hears it as soon as its head is
// in, when the body it announces is within the bound; otherwise the refusal comes at once.
TEST(DevServerHTTPTest, VisitorsThatExpectContinueHearItAtOnce) {
  auto opts = testOptions();
  opts.maxBody = 1024;
  RunningServer server(opts);
  Wire wire;
  auto t = registerOrDie(wire, server, "http");

  auto visitor = wire.dial(t.port());
  ASSERT_TRUE(visitor);
  ASSERT_TRUE(wire.write(*visitor,
                         "POST /up HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n"
                         "Content-Length: 5\r\n\r\n"));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  auto heard = wire.readN(*visitor, interim.size());
  ASSERT_TRUE(heard) << heard.error().text();
  EXPECT_EQ(*heard, interim);
  ASSERT_TRUE(wire.write(*visitor, "hello"));
  auto req = wire.read(*t.conn);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->Body, "hello");
  ASSERT_TRUE(wire.send(*t.conn, httpResponse(req->RequestID, 200, "stored")));
  auto answer = wire.readN(*visitor, 12);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "HTTP/1.1 200");

  auto large = wire.dial(t.port());
  ASSERT_TRUE(large);
  ASSERT_TRUE(wire.write(*large,
                         "POST /big HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                         "Content-Length: 2048\r\n\r\n"));
  auto refused = wire.readToEnd(*large);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 413")) << *refused;
}

TEST(DevServerHTTPTest, VisitorThatNeverReadsIsCutOff) {
  auto opts = testOptions();
  opts.visitorTimeout = std::chrono::milliseconds(300);
  // Room for a 16 MiB reply to reach the server on a slow (sanitized) build.
  opts.httpTimeout = std::chrono::seconds(60);
  RunningServer server(opts);
  Wire wire;
  auto t = registerOrDie(wire, server, "http");
  auto visitor = wire.dial(t.port(), 4096);
  ASSERT_TRUE(visitor);
  ASSERT_TRUE(wire.write(*visitor, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto req = wire.read(*t.conn);
  ASSERT_TRUE(req);
  ASSERT_TRUE(wire.send(*t.conn, httpResponse(req->RequestID, 200, std::string(16 << 20, 'b'))));
  EXPECT_TRUE(server.waitLog("reply not delivered", std::chrono::seconds(60))) << server.log();
  // The tunnel goes on.
  auto next = wire.start(Wire::httpTask(t.port(), "GET", "/next"));
  auto nextReq = wire.read(*t.conn);
  ASSERT_TRUE(nextReq);
  ASSERT_TRUE(wire.send(*t.conn, httpResponse(nextReq->RequestID, 204, "")));
  auto r = wire.wait(next);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 204u);
}

// Connections that idle or send their head a byte at a time cannot lock visitors out: when
// the listener is full a new visitor takes the place of the one waiting longest for a
// request, and a head has a bound of its own however steadily its bytes come.
TEST(DevServerHTTPTest, HeldConnectionsCannotLockVisitorsOut) {
  auto opts = testOptions();
  opts.maxConnections = 3;
  opts.headTimeout = std::chrono::milliseconds(600);
  opts.visitorTimeout = std::chrono::seconds(5);
  opts.httpTimeout = std::chrono::seconds(60);  // room for the big reply on a sanitized build
  RunningServer server(opts);
  Wire wire;
  auto t = registerOrDie(wire, server, "http");
  auto idle = wire.dial(t.port());
  auto slow = wire.dial(t.port());
  auto dribbling = wire.dial(t.port());
  ASSERT_TRUE(idle && slow && dribbling);
  ASSERT_TRUE(wire.write(*slow, "GET / HT"));
  ASSERT_TRUE(wire.write(*dribbling, "GET / HTTP/1.1\r\nX-Slow: "));

  auto visitor = wire.start(Wire::httpTask(t.port(), "GET", "/in"), std::chrono::seconds(60));
  auto req = wire.read(*t.conn);
  ASSERT_TRUE(req) << req.error().text() << server.log();
  EXPECT_EQ(req->URL, "/in");
  // A reply that takes longer than the head bound still goes out whole.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  const std::string welcome(32 << 20, 'w');
  ASSERT_TRUE(wire.send(*t.conn, httpResponse(req->RequestID, 200, welcome)));
  auto r = wire.wait(visitor);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->body == welcome) << r->body.size();
  EXPECT_EQ(server.log().find("reply not delivered"), std::string::npos) << server.log();
  EXPECT_TRUE(server.waitLog("closing those waiting longest for a request")) << server.log();
  auto first = wire.readToEnd(*idle, std::chrono::seconds(1));
  ASSERT_TRUE(first) << "the longest waiting connection should be closed";
  EXPECT_EQ(*first, "");

  // A byte every 100 ms keeps each step short; the head's own bound still ends it.
  int sent = 0;
  for (; sent < 40 && wire.write(*dribbling, "a"); ++sent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(sent, 40) << "the connection outlived its head bound";
}

// Forged lines of the address chain, in any spelling, reach the client as one value that
// ends with the address the server sees: a reader of the first line gets the whole chain.
TEST(DevServerHTTPTest, ForwardedForLinesReachTheClientAsOneChainEndingWithTheVisitor) {
  RunningServer server;
  Wire wire;
  auto t = registerOrDie(wire, server, "http");
  auto visitor = wire.dial(t.port());
  ASSERT_TRUE(visitor);
  ASSERT_TRUE(wire.write(*visitor,
                         "GET /who HTTP/1.1\r\nHost: x\r\nx-forwarded-for: 6.6.6.6\r\n"
                         "X-FORWARDED-FOR: 7.7.7.7, 8.8.8.8\r\nConnection: close\r\n\r\n"));
  auto req = wire.read(*t.conn);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->Headers["X-Forwarded-For"],
            std::vector<std::string>{"6.6.6.6, 7.7.7.7, 8.8.8.8, 127.0.0.1"});
  for (const auto& [name, values] : req->Headers) {
    if (portwick::http::equalsIgnoreCase(name, "X-Forwarded-For")) {
      EXPECT_EQ(name, "X-Forwarded-For") << "one key for the chain";
    }
  }
}

// A reply field as long as a local service's head may be reaches the visitor whole; fields
// beyond the bound are answered 502 with a log line, never a silent close.
TEST(DevServerHTTPTest, LongReplyFieldsAreDeliveredUpToTheBound) {
  RunningServer server;
  Wire wire;
  auto t = registerOrDie(wire, server, "http");
  const struct {
    std::size_t size;
    std::string status;
  } cases[] = {{100 << 10, "HTTP/1.1 200 "}, {kMaxReplyFieldBytes, "HTTP/1.1 502 "}};
  for (const auto& c : cases) {
    auto visitor = wire.dial(t.port());
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(wire.write(*visitor, "GET /long HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto req = wire.read(*t.conn);
    ASSERT_TRUE(req) << req.error().text();
    const std::string value(c.size, 'v');
    ASSERT_TRUE(wire.send(*t.conn, httpResponse(req->RequestID, 200, "ok", {{"X-Long", {value}}})));
    auto text = wire.readToEnd(*visitor);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_TRUE(text->starts_with(c.status)) << c.size << ": " << text->substr(0, 100);
    if (c.status == "HTTP/1.1 200 ") {
      EXPECT_NE(text->find("\r\nX-Long: " + value + "\r\n"), std::string::npos);
      EXPECT_TRUE(text->ends_with("\r\n\r\nok"));
    }
  }
  EXPECT_TRUE(server.waitLog("GET /long: the tunnel client's reply has header fields over " +
                             std::to_string(kMaxReplyFieldBytes) + " bytes, answered 502"))
      << server.log();
}

// Connections that send a head and then dribble the body cannot lock visitors out either: a
// new visitor takes the place of the one that has waited longest for a whole request, and
// a body has a bound of its own however long each step may be.
TEST(DevServerHTTPTest, DribbledBodiesCannotLockVisitorsOut) {
  auto opts = testOptions();
  opts.maxConnections = 2;
  opts.visitorTimeout = std::chrono::seconds(60);
  opts.bodyTimeout = std::chrono::milliseconds(1500);
  RunningServer server(opts);
  Wire wire;
  auto t = registerOrDie(wire, server, "http");
  const std::string started = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\na";
  auto first = wire.dial(t.port());
  auto second = wire.dial(t.port());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(wire.write(*first, started));
  ASSERT_TRUE(wire.write(*second, started));
  // Once the server has answered on another listener, it has read both heads.
  ASSERT_TRUE(wire.http(server.apiPort(), "GET", "/api/me"));

  auto visitor = wire.start(Wire::httpTask(t.port(), "GET", "/in"));
  auto req = wire.read(*t.conn);
  ASSERT_TRUE(req) << req.error().text() << server.log();
  EXPECT_EQ(req->URL, "/in");
  ASSERT_TRUE(wire.send(*t.conn, httpResponse(req->RequestID, 200, "welcome")));
  auto r = wire.wait(visitor);
  ASSERT_TRUE(r) << r.error().text() << server.log();
  EXPECT_EQ(r->body, "welcome");
  auto evicted = wire.readToEnd(*first, std::chrono::seconds(1));
  ASSERT_TRUE(evicted) << "the longest waiting connection should be closed";

  // The other one is cut by the body's bound, long before its step bound.
  auto cut = wire.readToEnd(*second);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_TRUE(cut->starts_with("HTTP/1.1 408 ")) << *cut;
  EXPECT_TRUE(server.waitLog("request body took over 1500 ms")) << server.log();
}

TEST(DevServerHTTPTest, WaitingVisitorsGet502WhenTheTunnelEnds) {
  RunningServer server;
  Wire wire;
  auto t = registerOrDie(wire, server, "http");
  auto visitor = wire.start(Wire::httpTask(t.port(), "GET", "/"));
  ASSERT_TRUE(wire.read(*t.conn));
  t.conn.reset();  // the client goes away
  auto r = wire.wait(visitor);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 502u);
  EXPECT_EQ(r->body, "tunnel closed\n");
}

// The client's side of one TCP visitor: read tcp_open, open a data connection.
std::unique_ptr<Conn> attach(Wire& wire, RunningServer& server, const std::string& connID,
                             const std::string& token, std::string early = {}) {
  auto data = wire.connect(server.controlPort());
  EXPECT_TRUE(data);
  protocol::Message m;
  m.Type = msg::kTCPAttach;
  m.Token = token;
  m.ConnID = connID;
  if (early.empty()) {
    EXPECT_TRUE(wire.send(**data, m));
  } else {  // the attach and the first bytes in one segment
    EXPECT_TRUE(wire.write((*data)->socket, protocol::encodeMessage(m) + early));
  }
  return std::move(*data);
}

TEST(DevServerTCPTest, VisitorIsSplicedWithTheClientsDataConnection) {
  RunningServer server;
  Wire wire;
  auto t = registerOrDie(wire, server, "tcp");
  auto visitor = wire.dial(t.port());
  ASSERT_TRUE(visitor);
  auto open = wire.read(*t.conn);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->Type, msg::kTCPOpen);
  ASSERT_FALSE(open->ConnID.empty());

  // Refused attaches first: a wrong token, an unknown connection.
  for (const auto& [id, token, why] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {open->ConnID, "wrong", "invalid token"},
           {"nope", "dev", "unknown connection \"nope\""}}) {
    auto bad = attach(wire, server, id, token);
    auto answer = wire.read(*bad);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->Type, msg::kError);
    EXPECT_EQ(answer->Error, why);
  }

  auto data = attach(wire, server, open->ConnID, "dev", "banner from the service\n");
  auto accepted = wire.read(*data);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_NE(accepted->Type, msg::kError);
  EXPECT_EQ(data->reader.takeBuffered(), "\n") << "the answer's line feed, then the stream";

  auto banner = wire.readN(*visitor, 24);
  ASSERT_TRUE(banner);
  EXPECT_EQ(*banner, "banner from the service\n");

  // A few MiB each way, then the visitor's end of stream reaches the client, whose reply
  // and end of stream reach the visitor.
  std::string up(3 << 20, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7 + i / 65536);
  auto upload = wire.start([](tcp::socket& s, std::string bytes) -> asio::awaitable<Result<void>> {
    auto [ec, n] =
        co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message());
    s.shutdown(tcp::socket::shutdown_send);
    co_return Result<void>{};
  }(*visitor, up));
  auto received = wire.readToEnd(data->socket, 10s);
  ASSERT_TRUE(received) << received.error().text();
  EXPECT_TRUE(*received == up) << "got " << received->size() << " bytes";
  ASSERT_TRUE(wire.wait(upload));

  const std::string down(1 << 20, 'd');
  ASSERT_TRUE(wire.write(data->socket, down));
  data->socket.shutdown(tcp::socket::shutdown_send);
  auto back = wire.readToEnd(*visitor, 10s);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == down) << "got " << back->size() << " bytes";
  EXPECT_TRUE(server.waitLog(open->ConnID + " closed"));
}

TEST(DevServerTCPTest, AttachLineFeedArrivingLateIsNotTheVisitors) {
  RunningServer server;
  Wire wire;
  auto t = registerOrDie(wire, server, "tcp");
  auto visitor = wire.dial(t.port());
  ASSERT_TRUE(visitor);
  auto open = wire.read(*t.conn);
  ASSERT_TRUE(open) << open.error().text();

  auto data = wire.connect(server.controlPort());
  ASSERT_TRUE(data);
  protocol::Message m;
  m.Type = msg::kTCPAttach;
  m.Token = "dev";
  m.ConnID = open->ConnID;
  std::string attachBytes = protocol::encodeMessage(m);
  attachBytes.pop_back();  // its line feed comes only after the answer
  ASSERT_TRUE(wire.write((*data)->socket, attachBytes));
  auto accepted = wire.read(**data);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_NE(accepted->Type, msg::kError);

  ASSERT_TRUE(wire.write((*data)->socket, "\nhello\n"));
  auto got = wire.readN(*visitor, 6);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "hello\n") << "the attach message's line feed must not reach the visitor";
}

TEST(DevServerTCPTest, RejectedOrUnattachedVisitorsAreClosed) {
  auto opts = testOptions();
  opts.attachTimeout = std::chrono::milliseconds(300);
  RunningServer server(opts);
  Wire wire;
  auto t = registerOrDie(wire, server, "tcp");

  auto rejected = wire.dial(t.port());
  ASSERT_TRUE(rejected);
  auto open = wire.read(*t.conn);
  ASSERT_TRUE(open);
  protocol::Message reject;
  reject.Type = msg::kTCPReject;
  reject.ConnID = open->ConnID;
  reject.Error = "dial tcp 127.0.0.1:25565: connection refused";
  ASSERT_TRUE(wire.send(*t.conn, reject));
  auto rest = wire.readToEnd(*rejected);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(*rest, "");
  EXPECT_TRUE(server.waitLog(open->ConnID + " rejected by the client: dial tcp"));

  auto ignored = wire.dial(t.port());
  ASSERT_TRUE(ignored);
  auto open2 = wire.read(*t.conn);
  ASSERT_TRUE(open2);
  rest = wire.readToEnd(*ignored);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_TRUE(server.waitLog(open2->ConnID + " not attached within 300 ms"));
  // Too late now.
  auto late = attach(wire, server, open2->ConnID, "dev");
  auto answer = wire.read(*late);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Type, msg::kError);
}

TEST(DevServerUDPTest, EachRemotePeerHasItsOwnConnectionID) {
  RunningServer server;
  Wire wire;
  auto t = registerOrDie(wire, server, "udp");
  auto a = wire.udpSocket();
  auto b = wire.udpSocket();
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(wire.sendTo(*a, t.port(), "a1"));
  auto m1 = wire.read(*t.conn);
  ASSERT_TRUE(m1) << m1.error().text();
  ASSERT_TRUE(wire.sendTo(*b, t.port(), "b1"));
  auto m2 = wire.read(*t.conn);
  ASSERT_TRUE(m2);
  ASSERT_TRUE(wire.sendTo(*a, t.port(), std::string(65507, 'z')));
  auto m3 = wire.read(*t.conn);
  ASSERT_TRUE(m3);

  EXPECT_EQ(m1->Type, msg::kUDPData);
  EXPECT_EQ(m1->Data, "a1");
  EXPECT_EQ(m2->Data, "b1");
  EXPECT_EQ(m3->Data.size(), 65507u);
  EXPECT_FALSE(m1->ConnID.empty());
  EXPECT_NE(m1->ConnID, m2->ConnID);
  EXPECT_EQ(m1->ConnID, m3->ConnID);

  protocol::Message reply;
  reply.Type = msg::kUDPData;
  reply.ConnID = m2->ConnID;
  reply.Data = "to b";
  ASSERT_TRUE(wire.send(*t.conn, reply));
  reply.ConnID = m1->ConnID;
  reply.Data = "to a";
  ASSERT_TRUE(wire.send(*t.conn, reply));
  auto gotB = wire.receive(*b);
  ASSERT_TRUE(gotB) << gotB.error().text();
  EXPECT_EQ(*gotB, "to b");
  auto gotA = wire.receive(*a);
  ASSERT_TRUE(gotA);
  EXPECT_EQ(*gotA, "to a");
}

}  // namespace
}  // namespace portwick::devserver::test
