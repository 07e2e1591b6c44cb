#include "tunnel/http_forward.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <mutex>

#include "common/tasks.hpp"
#include "common/text.hpp"
#include "protocol/message_codec.hpp"
#include "protocol/message_types.hpp"
#include "support/fake_control_server.hpp"
#include "support/local_http_server.hpp"
#include "support/test_support.hpp"
#include "support/tunnel_fixture.hpp"
#include "tunnel/session.hpp"

namespace portwick::tunnel {
namespace {

namespace asio = boost::asio;
namespace msg = protocol::msg;
using protocol::HeaderMap;
using protocol::Message;
using test::FakeControlServer;
using test::LocalHttpServer;
using test::ReceivedRequest;
using test::Reply;
using namespace std::chrono_literals;

// The id is what pairs a reply with its request, so it must differ between requests on one
// connection. The other arguments are passed on unchecked, which lets tests send malformed ones.
Message httpRequest(std::string id, std::string method, std::string url, HeaderMap headers = {},
                    std::string host = {}, std::string body = {}) {
  Message m;
  m.Type = msg::kHTTPRequest;
  m.RequestID = std::move(id);
  m.Method = std::move(method);
  m.URL = std::move(url);
  m.Headers = std::move(headers);
  m.Host = std::move(host);
  m.Body = std::move(body);
  return m;
}

// `count` header fields under names in mixed letter case, some sharing a name.
HeaderMap manyFields(std::size_t count) {
  HeaderMap headers;
  for (std::size_t i = 0; i < count; ++i) {
    // Two neighbouring values share a number, and every third index gets a capital X: 0 and 1
    // become "X-field-0" and "x-field-0", two keys of the map, while 4 and 5 both go under
    // "x-field-2". The total number of values is count in either case.
    std::string name = "x-field-" + std::to_string(i / 2);
    if (i % 3 == 0) name[0] = 'X';
    headers[name].push_back("v" + std::to_string(i));
  }
  return headers;
}

// A real session (the tunnel fixture) registered as tunnel t1, forwarding to a local HTTP
// server; both servers run on threads of their own.
class HTTPForwardTest : public test::TunnelFixture {
 protected:
  HTTPForwardTest() {
    // Replaces the reply set by the base fixture, so that a reconnect is registered as t1 too.
    server_.setRegisterReply(
        [](const Message&, std::size_t) { return FakeControlServer::registered("http", "t1", 0); });
  }

  // Handlers and timings belong before this call, since the client is made with the timings here
  // and begins to run. An empty address means the local server; another one lets a test point the
  // client at a dead port.
  void start(std::string localAddr = {}) {
    TunnelFixture::start(
        config("http", localAddr.empty() ? local_.address() : std::move(localAddr)));
    // Waiting for the registration gives the tests a connection they can send requests on at once.
    conn_ = controlConnection(0);
  }

  // The http_response for `id` on `c`, once it has arrived.
  std::optional<Message> reply(const std::shared_ptr<FakeControlServer::Connection>& c,
                               const std::string& id, std::chrono::milliseconds limit = 10s) {
    std::optional<Message> found;
    runUntil(
        [&] {
          // The scan starts from the first message each time, because replies may arrive in
          // another order than the requests and other messages lie between them. With a limit of
          // 0ms it is a look at what has already arrived.
          for (std::size_t i = 0; i < c->messageCount() && !found; ++i) {
            auto m = c->waitMessage(i, 0ms);
            if (m && m->Type == msg::kHTTPResponse && m->RequestID == id) found = m;
          }
          return found.has_value();
        },
        limit);
    return found;
  }

  // Sends `request` and waits for its reply.
  Message exchange(const Message& request) {
    conn_->send(request);
    auto r = reply(conn_, request.RequestID);
    EXPECT_TRUE(r) << "no reply to " << request.RequestID;
    // A missing reply becomes an empty message, so the caller's own checks fail instead of the
    // test crashing on an empty optional.
    return r.value_or(Message{});
  }

  LocalHttpServer local_;
  std::shared_ptr<FakeControlServer::Connection> conn_;
};

TEST_F(HTTPForwardTest, TheLocalServiceGetsTheVisitorsRequest) {
  start();
  const std::string addr = local_.address();
  struct Case {
    Message request;
    std::string raw;  // exactly what the local service receives
  };
  const std::vector<Case> cases = {
      {httpRequest("plain", "", "/a/b?x=1"),
       fmt::format("GET /a/b?x=1 HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n"
                   "Accept-Encoding: gzip\r\n\r\n",
                   addr, kForwardUserAgent)},
      {httpRequest("root", "GET", ""),
       fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept-Encoding: gzip\r\n\r\n",
                   addr, kForwardUserAgent)},
      // Keys that differ only in case merge under the canonical name (in the map's order);
      // the visitor's own
      // Accept-Encoding and User-Agent go out unchanged and nothing is added.
      {httpRequest("merged", "DELETE", "/r/../s",
                   {{"accept", {"b"}},
                    {"Accept", {"a"}},
                    {"x-forwarded-for", {"1.2.3.4", "5.6.7.8"}},
                    {"user-agent", {"visitor/1", "second"}},
                    {"ACCEPT-ENCODING", {"br"}},
                    {"x-empty", {""}}}),
       fmt::format("DELETE /r/../s HTTP/1.1\r\nHost: {}\r\nUser-Agent: visitor/1\r\n"
                   "Accept-Encoding: br\r\nAccept: a\r\nAccept: b\r\nX-Empty:\r\n"
                   "X-Forwarded-For: 1.2.3.4\r\nX-Forwarded-For: 5.6.7.8\r\n\r\n",
                   addr)},
      // An empty User-Agent means none at all; framing fields are ours; a Range keeps
      // gzip out.
      {httpRequest("framing", "PUT", "/u",
                   {{"User-Agent", {""}},
                    {"Content-Length", {"999"}},
                    {"transfer-encoding", {"chunked"}},
                    {"Trailer", {"X-Sum"}},
                    {"Range", {"bytes=0-1"}}},
                   "", "hello"),
       fmt::format("PUT /u HTTP/1.1\r\nHost: {}\r\nRange: bytes=0-1\r\nContent-Length: 5\r\n\r\n"
                   "hello",
                   addr)},
      {httpRequest("head", "HEAD", "/h"),
       fmt::format("HEAD /h HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n\r\n", addr,
                   kForwardUserAgent)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Message r = exchange(cases[i].request);
    EXPECT_EQ(r.Error, "") << cases[i].request.RequestID;
    EXPECT_EQ(r.StatusCode, 200) << cases[i].request.RequestID;
    auto got = local_.waitRequest(i);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, cases[i].raw) << cases[i].request.RequestID;
  }
  // As many fields as allowed, names in mixed case: every value arrives.
  Message most = exchange(httpRequest("most", "GET", "/most", manyFields(kMaxForwardedFields)));
  EXPECT_EQ(most.StatusCode, 200) << most.Error;
  auto got = local_.waitRequest(cases.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->headers.size(), kMaxForwardedFields + 3);  // with Host, User-Agent, gzip
  EXPECT_EQ(got->count("X-Field-499"), 2u);
  // The HEAD answer announced a body (its Content-Length) that a HEAD answer never carries:
  // its connection is not kept, in case the service writes that body after all.
  EXPECT_EQ(local_.connectionCount(), 2u)
      << "exchanges should share a kept-alive connection until the HEAD";
}

// The cases go down the order of preference. An empty first X-Forwarded-Host value leads to the
// local address and not to the second value, and a plain Host among the headers is not used at
// all.
TEST_F(HTTPForwardTest, HostComesFromHostThenForwardedHostThenTheLocalAddress) {
  start();
  struct Case {
    std::string host;
    HeaderMap headers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"site.example", {{"Host", {"h"}}, {"X-Forwarded-Host", {"f"}}}, "site.example"},
      {"", {{"x-forwarded-host", {"first.example", "second.example"}}}, "first.example"},
      {"", {{"X-Forwarded-Host", {"", "later.example"}}}, local_.address()},
      {"", {{"host", {"ignored.example"}}}, local_.address()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    exchange(httpRequest(std::to_string(i), "GET", "/", cases[i].headers, cases[i].host));
    auto got = local_.waitRequest(i);
    ASSERT_TRUE(got);
    // Exactly one Host field may go out, even when the visitor's headers hold one as well.
    EXPECT_EQ(got->count("Host"), 1u) << i;
    EXPECT_EQ(got->header("Host"), cases[i].expected) << i;
  }
}

TEST_F(HTTPForwardTest, LargeBodiesRoundTripByteForByte) {
  // 6291461 bytes: the odd 5 keep the length from being a multiple of a power-of-two buffer, so a
  // lost or repeated last part would show.
  const std::string upload = test::patternBody(6 * 1024 * 1024 + 5, 3);
  local_.setHandler([](const ReceivedRequest& r) {
    Reply reply;
    reply.body = r.body;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    return reply;
  });
  start();
  Message r = exchange(httpRequest("big", "POST", "/echo", {}, "", upload));
  ASSERT_EQ(r.Error, "");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of body.
  EXPECT_TRUE(r.Body == upload) << "reply body of " << r.Body.size() << " bytes differs";
  EXPECT_EQ(r.Headers["Content-Length"], std::vector<std::string>{std::to_string(upload.size())});
  auto got = local_.waitRequest(0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->body == upload);
  EXPECT_EQ(got->header("Content-Length"), std::to_string(upload.size()));
  // The client must not add an Expect field for a large upload, which would make it wait for an
  // interim answer.
  EXPECT_FALSE(got->header("Expect"));

  // A POST without a body still states a length of 0, so the service need not guess whether one
  // follows.
  Message empty = exchange(httpRequest("empty", "POST", "/echo"));
  EXPECT_EQ(local_.waitRequest(1)->header("Content-Length"), "0");
  EXPECT_EQ(empty.StatusCode, 200);
  EXPECT_EQ(protocol::encodeMessage(empty).find("\"body\""), std::string::npos)
      << "an empty body has no body key";
}

TEST_F(HTTPForwardTest, RepliesCarryTheLocalServicesAnswer) {
  const std::string text = test::patternBody(50000);
  // Each path stands for one shape of answer; text is captured by reference and lives until the
  // end of the test, as the handler needs.
  local_.setHandler([&](const ReceivedRequest& r) {
    Reply reply;
    if (r.target == "/moved") {
      reply.status = 302;
      reply.headers = {{"Location", "/elsewhere"}};
    } else if (r.target == "/missing") {
      reply.status = 404;
      reply.body = "no such page";
    } else if (r.target == "/fields") {
      // The same names in different letter case must come back merged, with their values in the
      // order sent.
      reply.headers = {
          {"x-custom", "1"}, {"Set-Cookie", "a=1"}, {"X-CUSTOM", "2"}, {"set-cookie", "b=2"}};
      reply.body = "f";
    } else if (r.target == "/chunked") {
      reply.framing = Reply::Framing::kChunked;
      reply.piece = 999;
      reply.body = text;
    } else if (r.target == "/gzip") {
      reply.gzip = true;
      reply.body = text;
    } else if (r.target == "/gzip-chunked") {
      reply.gzip = true;
      reply.framing = Reply::Framing::kChunked;
      reply.piece = 700;
      reply.body = text;
    } else if (r.target == "/until-close") {
      reply.framing = Reply::Framing::kClose;
      reply.body = text;
    } else if (r.target == "/continue") {
      // An interim answer to the visitor's Expect, then the final one.
      reply.rawHead = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\n";
      reply.body = "done";
    } else if (r.target == "/unchanged") {
      reply.status = 304;
      reply.headers = {{"ETag", "\"v1\""}};
    } else if (r.target == "/head") {
      reply.body = "abc";
    } else if (r.target == "/closing") {
      // Closes the connection after answering without saying so: the next request finds
      // its kept-alive connection gone.
      reply.body = "again";
      reply.close = true;
    }
    return reply;
  });
  start();

  Message moved = exchange(httpRequest("moved", "GET", "/moved"));
  EXPECT_EQ(moved.StatusCode, 302);
  EXPECT_EQ(moved.Headers["Location"], std::vector<std::string>{"/elsewhere"});
  Message missing = exchange(httpRequest("missing", "GET", "/missing"));
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_EQ(missing.Body, "no such page");
  EXPECT_EQ(missing.Error, "");
  Message fields = exchange(httpRequest("fields", "GET", "/fields"));
  // The whole map is compared, so a field that the client added or left in its original spelling
  // would fail here. The length of 1 is that of the body "f".
  EXPECT_EQ(fields.Headers, (HeaderMap{{"Content-Length", {"1"}},
                                       {"Set-Cookie", {"a=1", "b=2"}},
                                       {"X-Custom", {"1", "2"}}}));
  Message chunked = exchange(httpRequest("chunked", "GET", "/chunked"));
  EXPECT_TRUE(chunked.Body == text);
  // The body is handed on in one piece, so a Transfer-Encoding field would describe a framing that
  // is gone.
  EXPECT_EQ(chunked.Headers.count("Transfer-Encoding"), 0u);
  // Four exchanges so far: moved, missing, fields and chunked. Following the redirect would have
  // made a fifth request, to /elsewhere.
  EXPECT_EQ(local_.requestCount(), 4u) << "a redirect must not be followed";

  // gzip: decoded when we asked for it, passed through when the visitor did.
  Message decoded = exchange(httpRequest("gz1", "GET", "/gzip"));
  EXPECT_TRUE(decoded.Body == text);
  // Once the body is unpacked neither field is true any more: Content-Length counted the
  // compressed bytes.
  EXPECT_EQ(decoded.Headers.count("Content-Encoding"), 0u);
  EXPECT_EQ(decoded.Headers.count("Content-Length"), 0u);
  // A visitor who names gzip can unpack it, so the compressed bytes and both fields that describe
  // them must arrive untouched.
  Message passed = exchange(httpRequest("gz2", "GET", "/gzip", {{"Accept-Encoding", {"gzip"}}}));
  EXPECT_TRUE(passed.Body == test::gzipText(text));
  EXPECT_EQ(passed.Headers["Content-Encoding"], std::vector<std::string>{"gzip"});
  EXPECT_EQ(passed.Headers["Content-Length"],
            std::vector<std::string>{std::to_string(test::gzipText(text).size())});

  Message gzipChunked = exchange(httpRequest("gz3", "GET", "/gzip-chunked"));
  EXPECT_TRUE(gzipChunked.Body == text);
  // A sum of zero means that both fields are absent.
  EXPECT_EQ(gzipChunked.Headers.count("Content-Encoding") + gzipChunked.Headers.count("Transfer-Encoding"),
            0u);
  Message untilClose = exchange(httpRequest("close", "GET", "/until-close"));
  EXPECT_TRUE(untilClose.Body == text);
  // Here the body has no stated length and ends with the connection; the service's Connection
  // field still reaches the visitor.
  EXPECT_EQ(untilClose.Headers["Connection"], std::vector<std::string>{"close"});
  Message continued = exchange(
      httpRequest("continue", "POST", "/continue", {{"Expect", {"100-continue"}}}, "", "data"));
  // The interim 100 is skipped, and the status and body come from the final answer behind it.
  EXPECT_EQ(continued.StatusCode, 201);
  EXPECT_EQ(continued.Body, "done");
  Message unchanged = exchange(httpRequest("304", "GET", "/unchanged"));
  EXPECT_EQ(unchanged.StatusCode, 304);
  // The service wrote "ETag"; the canonical form has a capital only at the start of each part
  // between hyphens, hence "Etag".
  EXPECT_EQ(unchanged.Headers["Etag"], std::vector<std::string>{"\"v1\""});
  EXPECT_EQ(unchanged.Body, "");
  Message head = exchange(httpRequest("head", "HEAD", "/head"));
  EXPECT_EQ(head.StatusCode, 200);
  // An answer to HEAD states the length of the body that a GET would get, 3 for "abc", though no
  // body follows.
  EXPECT_EQ(head.Headers["Content-Length"], std::vector<std::string>{"3"});
  EXPECT_EQ(head.Body, "");
  // A kept-alive connection that the service closed meanwhile: the request goes again on a
  // new one, and the visitor never knows.
  const std::size_t before = local_.requestCount();
  // The first round leaves behind a connection that the service closes; the second round is the
  // one that may pick it up.
  for (const char* id : {"closing1", "closing2"}) {
    Message closing = exchange(httpRequest(id, "GET", "/closing"));
    EXPECT_EQ(closing.Error, "") << id;
    EXPECT_EQ(closing.Body, "again") << id;
  }
  EXPECT_EQ(local_.requestCount(), before + 2) << "each request reached the service once";

  // The wire form of a success reply: no error key, and only these keys.
  const std::string wire = protocol::encodeMessage(missing);
  // Everything before the "headers" key is compared, so no other key may come between it and the
  // request id.
  EXPECT_EQ(wire.substr(0, wire.find("\"headers\"")),
            R"({"type":"http_response","request_id":"missing",)");
  EXPECT_EQ(wire.find("\"error\""), std::string::npos);
}

// A request that the service read before closing the connection reaches it again only
// when its method makes that harmless; a connection that the service closed while idle, or
// that idled past the pool's limit, is never used.
TEST_F(HTTPForwardTest, NothingThatMayHaveBeenReadIsSentTwice) {
  // Counts how often the service read each method and path. The handler runs on the server's
  // thread, so the map is guarded by mu, which the end of the test takes as well.
  std::map<std::string, int> seen;
  std::mutex mu;
  local_.setHandler([&](const ReceivedRequest& r) {
    std::lock_guard lock(mu);
    // The count includes the present request: the first GET /flaky sees n = 1 and is dropped, the
    // repeated one sees n = 2 and is answered.
    const int n = ++seen[r.method + " " + r.target];
    Reply reply = Reply::text("done");
    // Read, then the connection closed without an answer: a crash or a restart.
    if (r.target == "/transfer" || (r.target == "/flaky" && n == 1)) reply.drop = true;
    // Answered, then closed without saying so.
    if (r.target == "/bye") reply.close = true;
    return reply;
  });
  // Long enough that idle connections stay in the pool between these requests; otherwise the cases
  // with a reused connection might not come up.
  timings.httpIdle = 10s;
  start();
  const std::string cause = fmt::format(
      R"(POST "http://{}/transfer": empty reply from the local service)", local_.address());

  // This leaves a kept-alive connection, so that the POST goes out on a reused one. An empty reply
  // there could also mean a connection that died while idle, which is where a repeat would be
  // tempting.
  exchange(httpRequest("w1", "GET", "/warm"));
  Message post = exchange(httpRequest("p", "POST", "/transfer", {}, "", "amount=10"));
  EXPECT_EQ(post.Error, cause);
  EXPECT_EQ(post.StatusCode, 0);
  // The drop closed the previous connection, so another one is warmed up for the GET.
  exchange(httpRequest("w2", "GET", "/warm"));
  Message get = exchange(httpRequest("g", "GET", "/flaky"));
  EXPECT_EQ(get.Body, "done") << get.Error;

  // The service closes the kept connection after answering; the POST that follows takes a
  // new one rather than the closed one.
  exchange(httpRequest("b", "GET", "/bye"));
  // Waits until as many connections are closed as were opened, so none is left open. The wait does
  // not run io_, so the client gets no turn to notice the close before the POST is sent.
  ASSERT_TRUE(local_.waitClosedConnections(local_.connectionCount()));
  Message after = exchange(httpRequest("p2", "POST", "/after-bye", {}, "", "x"));
  EXPECT_EQ(after.Body, "done") << after.Error;

  std::lock_guard lock(mu);
  EXPECT_EQ(seen["POST /transfer"], 1) << "a POST that the service read is not sent again";
  EXPECT_EQ(seen["GET /flaky"], 2) << "a GET is";
  EXPECT_EQ(seen["POST /after-bye"], 1);
}

// The first two requests follow each other well within the limit of one second and share a
// connection; the third comes after the close and has to open a second one.
TEST_F(HTTPForwardTest, IdleConnectionsToTheServiceAreClosedAfterTheLimit) {
  timings.httpIdle = 1s;
  start();
  for (const char* id : {"a", "b"}) exchange(httpRequest(id, "GET", "/"));
  // The zero wait makes this a poll, so that the client keeps running and can close the connection
  // itself.
  EXPECT_TRUE(runUntil([&] { return local_.waitClosedConnections(1, 0ms); }))
      << "the idle connection is still open";
  EXPECT_EQ(local_.connectionCount(), 1u) << "both requests shared the kept connection";
  EXPECT_EQ(exchange(httpRequest("c", "GET", "/")).Body, "ok");
  EXPECT_EQ(local_.connectionCount(), 2u);
}

// Each refusal must name the method, the full URL and the cause, and must come from the client
// alone, without a connection to the service.
TEST_F(HTTPForwardTest, BadRequestsAreRefusedBeforeReachingTheService) {
  start();
  const std::string base = "http://" + local_.address();
  struct Case {
    Message request;
    std::string error;
  };
  // The URL is appended to the base as it is, which gives two of the cases their meaning: "a" runs
  // into the port number, and "@elsewhere.example/" turns the local address into user information
  // in front of another host. The NUL case passes its length, 12, because the literal would
  // otherwise end at the NUL. The "b" after \x01 is a literal of its own, since it would be read
  // as another hex digit.
  const std::vector<Case> cases = {
      {httpRequest("m", "GE T", "/"), fmt::format(R"(GE T "{}/": invalid method "GE T")", base)},
      {httpRequest("u", "GET", "a"),
       fmt::format(
           R"(GET "{}a": invalid URL: Port number was not a decimal number between 0 and 65535)",
           base)},
      {httpRequest("at", "GET", "@elsewhere.example/"),
       fmt::format(
           R"(GET "{}@elsewhere.example/": the URL names "elsewhere.example" rather than the local service {})",
           base, local_.address())},
      {httpRequest("n", "GET", "/", {{"bad name", {"v"}}}),
       fmt::format(R"(GET "{}/": invalid header field name "bad name")", base)},
      {httpRequest("v", "GET", "/", {{"X-Split", {"a\r\nInjected: 1"}}}),
       fmt::format(R"(GET "{}/": invalid header field value for "X-Split")", base)},
      {httpRequest("h", "GET", "/", {}, "bad\nhost"),
       fmt::format(R"(GET "{}/": invalid header field value for "Host")", base)},
      // A NUL would cut the URL short rather than be refused like other control bytes.
      {httpRequest("nul", "GET", std::string("/a\0/../admin", 12)),
       fmt::format(R"(GET "{}/a\x00/../admin": invalid URL: a NUL byte)", base)},
      {httpRequest("ctl", "GET", "/a\x01"
                                 "b"),
       fmt::format(R"(GET "{}/a\x01b": invalid URL: Bad path)", base)},
      {httpRequest("many", "GET", "/", manyFields(kMaxForwardedFields + 1)),
       fmt::format(R"(GET "{}/": too many header fields (1001, at most 1000))", base)},
  };
  for (const auto& c : cases) {
    Message r = exchange(c.request);
    EXPECT_EQ(r.Error, c.error) << c.request.RequestID;
    EXPECT_EQ(r.StatusCode, 0);
    // The encoded line is compared whole, so a status, headers or body key in a failure reply
    // would show. Doubled braces in the format string stand for single ones.
    EXPECT_EQ(protocol::encodeMessage(r),
              fmt::format(R"({{"type":"http_response","request_id":"{}","error":{},)"
                          R"("created_at":"0001-01-01T00:00:00Z"}})"
                          "\n",
                          c.request.RequestID, quote(c.error)))
        << "a failure reply carries the error alone";
  }
  // Checked after all the cases: none of them got as far as connecting.
  EXPECT_EQ(local_.connectionCount(), 0u);
}

// Each path breaks the exchange at a different stage, and the reply must tell which one it was.
TEST_F(HTTPForwardTest, FailuresOfTheExchangeBecomeFailureReplies) {
  local_.setHandler([](const ReceivedRequest& r) {
    Reply reply;
    reply.body = test::patternBody(4000);
    // The head would come after 5 s, far beyond the limit of 300 ms set below.
    if (r.target == "/late") reply.headDelay = 5s;
    // 4000 bytes in pieces of 100 are 40 pieces, about 2 s at 50 ms each. The head arrives in
    // time, so the limit is met while the body is being read.
    if (r.target == "/trickle") reply.piece = 100, reply.pieceDelay = 50ms;
    // The body has 4000 bytes and the connection breaks after 2000, which leaves the 2000 bytes
    // named in the expected message.
    if (r.target == "/broken") reply.piece = 1000, reply.breakAfter = 2000;
    if (r.target == "/broken-chunked") {
      // A chunked body does not state its total length, so the message for the same break can give
      // no number of missing bytes.
      reply.framing = Reply::Framing::kChunked;
      reply.piece = 1000;
      reply.breakAfter = 2000;
    }
    if (r.target == "/garbled") reply.rawHead = "HTTP/1.1 2x0 OK\r\n\r\n";
    // One byte more than is allowed; the service generates the body, so the test does not hold it
    // in memory.
    if (r.target == "/huge") reply.body.clear(), reply.generatedBody = kMaxForwardedBody + 1;
    return reply;
  });
  timings.httpExchange = 300ms;
  start();
  const std::string base = "http://" + local_.address();
  struct Case {
    std::string path;
    std::string cause;
  };
  for (const Case& c :
       {Case{"/late", "time limit of 300ms exceeded while awaiting the response head"},
        Case{"/trickle", "time limit of 300ms exceeded while reading the response body"},
        Case{"/broken", "transfer closed with 2000 bytes remaining to read"},
        Case{"/broken-chunked", "transfer closed with outstanding read data remaining"},
        Case{"/garbled", "malformed response: bad status"},
        Case{"/huge", "response body exceeds 256 MiB"}}) {
    const auto began = std::chrono::steady_clock::now();
    Message r = exchange(httpRequest(c.path, "GET", c.path));
    EXPECT_EQ(r.Error, fmt::format(R"(GET "{}{}": {})", base, c.path, c.cause));
    EXPECT_EQ(r.StatusCode, 0);
    // Well under the 5 s that /late would take, so this also shows that the client gave up by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << c.path;
  }
}

TEST_F(HTTPForwardTest, AnUnreachableServiceGetsTheConnectionError) {
  asio::io_context scratch;
  // Port 0 lets the system choose a free port. Closing the acceptor after reading the number
  // leaves an address where nothing listens.
  asio::ip::tcp::acceptor a(scratch, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead = fmt::format("127.0.0.1:{}", a.local_endpoint().port());
  a.close();
  start(dead);
  Message refused = exchange(httpRequest("dead", "GET", "/x"));
  // The start of the message and the system's reason are checked separately, so the wording
  // between them is left open.
  EXPECT_TRUE(refused.Error.starts_with(fmt::format(R"(GET "http://{}/x": )", dead)))
      << refused.Error;
  EXPECT_NE(refused.Error.find("Connection refused"), std::string::npos) << refused.Error;
  EXPECT_EQ(refused.StatusCode, 0);
}

// The control connection's reader must go on while an exchange waits for the service. A rename
// message and five quick requests are sent after the slow request, and all of them must be done
// before its reply.
TEST_F(HTTPForwardTest, SlowExchangesDelayNeitherOthersNorTheReader) {
  local_.setHandler([](const ReceivedRequest& r) {
    Reply reply;
    reply.body = r.target;
    if (r.target == "/slow") reply.headDelay = 1500ms;
    return reply;
  });
  start();
  conn_->send(httpRequest("slow", "GET", "/slow"));
  // The slow request has to be at the service before anything else is sent, or the rest of the
  // test would prove nothing.
  ASSERT_TRUE(runUntil([&] { return local_.requestCount() == 1; }));
  Message renamed;
  renamed.Type = msg::kTunnelRenamed;
  renamed.TunnelID = "t2";
  conn_->send(renamed);
  // The limit of 1 s is shorter than the service's delay of 1.5 s, so a reader that waited for the
  // exchange would miss it.
  ASSERT_TRUE(runUntil([&] { return client_->requestedTunnelID() == "t2"; }, 1s))
      << "the reader waited for an exchange";
  // An id that was never sent finds no reply, which shows that reply() matches by id and does not
  // take just any response.
  auto fast = reply(conn_, "fast-unsent", 0ms);
  EXPECT_FALSE(fast);
  for (int i = 0; i < 5; ++i) {
    Message r = exchange(httpRequest(fmt::format("fast{}", i), "GET", fmt::format("/f{}", i)));
    EXPECT_EQ(r.Body, fmt::format("/f{}", i));
  }
  // Looks once without waiting; together with the quick replies above it shows that they overtook
  // the slow one.
  EXPECT_FALSE(reply(conn_, "slow", 0ms)) << "the slow reply should still be pending";
  auto slow = reply(conn_, "slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->Body, "/slow");
}

// Bodies being received count in the budget: while the server does not read, concurrent
// big replies wait in the services' TCP windows rather than in the client, and none fails
// for it, however long past the exchange's time limit the wait lasts. Once the server
// reads, each arrives whole.
TEST_F(HTTPForwardTest, ConcurrentBigRepliesWaitWithinTheBudget) {
  // Six bodies of 2 MiB make 12 MiB, against a budget of 1 MiB set below, so they cannot all be
  // held at once.
  constexpr std::size_t kBody = 2 << 20;
  local_.setHandler([](const ReceivedRequest& r) {
    Reply reply;
    reply.generatedBody = kBody;
    if (r.target == "/chunked") {
      reply.framing = Reply::Framing::kChunked;
      reply.piece = 256 << 10;
    }
    return reply;
  });
  timings.maxPendingBytes = 1 << 20;
  // Shorter than the 2 s during which the server does not read, so a time limit that kept counting
  // during the wait would turn the replies into failures.
  timings.httpExchange = 1s;
  start();
  // From here on replies cannot drain to the server, so what the client receives piles up against
  // its budget.
  conn_->pauseReading();
  constexpr int kRequests = 6;
  for (int i = 0; i < kRequests; ++i) {
    // Odd numbers ask for a chunked body and even ones for one of stated length, three of each,
    // because the client learns the size ahead of time in one case alone.
    conn_->send(httpRequest(fmt::format("r{}", i), "GET", i % 2 ? "/chunked" : "/length"));
  }
  // The largest amount seen, sampled after every slice of 5 ms. The bound below comes to 1048576 +
  // 2097152 + 2796202 + 1048576 = 6990506 bytes, clearly less than the 12582912 bytes of the six
  // bodies together.
  std::size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    io_.run_for(5ms);
    most = std::max(most, client_->heldBytes());
  }
  // At most: the bound, then the first body to arrive read on alone, and its reply.
  EXPECT_LE(most, timings.maxPendingBytes + kBody + kBody * 4 / 3 + (1 << 20)) << most;
  // The register message and six replies would make 7 messages; fewer than that shows that the
  // paused server really held some back.
  EXPECT_LT(conn_->messageCount(), static_cast<std::size_t>(kRequests) + 1);

  conn_->resumeReading();
  const std::string expected = test::patternBody(kBody);
  for (int i = 0; i < kRequests; ++i) {
    // The replies are collected by id, since nothing fixes the order in which the waiting
    // exchanges finish.
    auto r = reply(conn_, fmt::format("r{}", i), 60s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->StatusCode, 200) << r->Error;
    EXPECT_TRUE(r->Body == expected) << i << ": " << r->Body.size();
  }
  // The count must return to exactly zero: bytes taken from the budget and not given back would
  // slowly choke later exchanges.
  EXPECT_TRUE(runUntil([&] { return client_->heldBytes() == 0; })) << client_->heldBytes();
}

TEST_F(HTTPForwardTest, AReplyForALostConnectionIsDropped) {
  local_.setHandler([](const ReceivedRequest&) {
    Reply reply;
    // Leaves time to close the control connection while the exchange is still waiting for its
    // answer.
    reply.headDelay = 400ms;
    reply.body = "late";
    return reply;
  });
  start();
  conn_->send(httpRequest("orphan", "GET", "/"));
  // The request must have reached the service first; closing earlier might mean that there was no
  // exchange to orphan.
  ASSERT_TRUE(runUntil([&] { return local_.requestCount() == 1; }));
  conn_->close();
  // The client reconnects by itself after 20 ms, and the fake server counts this as control
  // connection 1.
  auto second = controlConnection(1);
  ASSERT_TRUE(second);
  // The exchange runs to its end; its reply goes nowhere.
  ASSERT_TRUE(runUntil([&] { return client_->runningTasks() == 0; }));
  // No task is running any more, so the orphaned exchange is over. Its reply must not turn up on
  // the new connection, whose visitor never asked for it.
  for (std::size_t i = 0; i < second->messageCount(); ++i) {
    EXPECT_NE(second->waitMessage(i)->Type, msg::kHTTPResponse);
  }
  // The new connection forwards as before.
  local_.setHandler([](const ReceivedRequest&) { return Reply::text("fresh"); });
  // The handler now answers "fresh" without delay, so the body tells this reply apart from the
  // "late" one of the lost connection.
  second->send(httpRequest("next", "GET", "/"));
  auto next = reply(second, "next");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, "fresh");
}

}  // namespace
}  // namespace portwick::tunnel
