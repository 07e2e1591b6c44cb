#include "http/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "common/text.hpp"
#include "support/local_http_server.hpp"
#include "support/run_until.hpp"
#include "support/test_support.hpp"

namespace portwick::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::LocalHttpServer;
using test::ReceivedRequest;
using test::Reply;

// A port on 127.0.0.1 where nothing listens.
unsigned short deadPort() {
  // The io_context only backs the acceptor and is never run, because binding and listening happen
  // in the constructor.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor closes when the function returns,
  // which leaves a number that was valid a moment ago but has no listener.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A Client on the test's thread; each request is run to its end (bounded).
class HttpClientTest : public ::testing::Test {
 protected:
  // Turns the asynchronous send into a blocking call. The completion handler writes into a local
  // optional, which also serves as the condition that ends the pumping loop.
  Result<Response> send(Request r, std::chrono::milliseconds limit = 10s) {
    std::optional<Result<Response>> out;
    asio::co_spawn(io_, client_->send(std::move(r)),
                   [&](std::exception_ptr e, Result<Response> res) {
                     // An exception leaves the optional empty, so the test sees the "no outcome in
                     // time" failure after the full limit rather than the exception itself.
                     if (!e) out = std::move(res);
                   });
    run([&] { return out.has_value(); }, limit);
    if (!out) return fail("test: no outcome in time");
    return std::move(*out);
  }

  // Runs the io_context until `done` holds or `limit` passes.
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return test::runUntil(io_, done, limit);
  }

  // Sets only the URL and a time limit. Everything else keeps the Request defaults, and several
  // tests depend on those, for example that redirects are not followed.
  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    r.timeout = 10s;
    return r;
  }

  // Declared before the client because members are destroyed in reverse order: the client holds
  // this context's executor and has to go first.
  asio::io_context io_;
  std::unique_ptr<Client> client_ = std::make_unique<Client>(io_.get_executor());
};

// Compares the whole request byte for byte, so an added default field would fail it as well. The
// dot segments in the path stay unresolved, field order, letter case and duplicates are kept, and
// spaces around a value are trimmed.
TEST_F(HttpClientTest, SendsOnlyWhatItIsAsked) {
  LocalHttpServer server;
  Request r = get(server.url("/a/../b?x=1"));
  r.headers = {{"X-One", "1"}, {"x-two", "  two  "}, {"X-Empty", ""}, {"X-One", "again"}};
  auto res = send(r);
  ASSERT_TRUE(res) << res.error().text();
  auto got = server.waitRequest(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->raw, fmt::format("GET /a/../b?x=1 HTTP/1.1\r\nHost: {}\r\nX-One: 1\r\n"
                                  "x-two: two\r\nX-Empty:\r\nX-One: again\r\n\r\n",
                                  server.address()));
}

TEST_F(HttpClientTest, BodiesGoOutWithTheirLengthOnly) {
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> length;  // the Content-Length the server sees
  };
  // A few bytes over 5 MiB, too much for one socket write in practice, so the upload has to
  // continue over several writes.
  const std::string big = test::patternBody(5 * 1024 * 1024 + 3);
  // The expected length depends on method and body together: an empty POST announces "0", while an
  // empty GET, DELETE, OPTIONS or HEAD announces nothing. Any method with a body sends its real
  // size.
  const std::vector<Case> cases = {
      {"GET", "", std::nullopt},
      {"POST", "", "0"},
      {"PUT", "x", "1"},
      {"DELETE", "", std::nullopt},
      {"DELETE", "gone", "4"},
      {"PATCH", "{}", "2"},
      {"OPTIONS", "", std::nullopt},
      {"POST", big, std::to_string(big.size())},
      {"HEAD", "", std::nullopt},
      {"CUSTOM-VERB", "a", "1"},
  };
  LocalHttpServer server;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Request r = get(server.url("/m"));
    r.method = c.method;
    r.body = c.body;
    // Both fields contradict the real framing. The client has to discard them and compute its own,
    // otherwise the server would wait for 999 bytes or for chunks that never come.
    r.headers = {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}};
    auto res = send(r);
    ASSERT_TRUE(res) << c.method << ": " << res.error().text();
    auto got = server.waitRequest(i);
    ASSERT_TRUE(got) << c.method;
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->header("Content-Length"), c.length) << c.method;
    // The lookup above yields one value; the count also catches a caller's field being sent next
    // to the computed one.
    EXPECT_EQ(got->count("Content-Length"), c.length ? 1u : 0u) << c.method;
    // Compared as a bool so that a mismatch does not print megabytes of body into the test log.
    EXPECT_EQ(got->body == c.body, true) << c.method << " body of " << c.body.size();
    for (const char* absent : {"Transfer-Encoding", "Expect", "Content-Type", "Accept",
                               "User-Agent", "Accept-Encoding"}) {
      EXPECT_FALSE(got->header(absent)) << c.method << " sent " << absent;
    }
  }
  EXPECT_EQ(server.connectionCount(), 1u) << "every request should reuse the one connection";
}

TEST_F(HttpClientTest, RefusesBadRequestsBeforeSendingAnything) {
  LocalHttpServer server;
  struct Case {
    Request request;
    std::string error;
  };
  // Starts from a valid request and applies one change, so each case can fail for that change
  // alone.
  auto with = [&](auto change) {
    Request r = get(server.url("/"));
    change(r);
    return r;
  };
  // An empty expected error means only the method and URL prefix is checked, as for the URL
  // without a scheme.
  const std::vector<Case> cases = {
      {with([](Request& r) { r.method = "GE T"; }), R"(invalid method "GE T")"},
      {with([](Request& r) { r.method = ""; }), R"(invalid method "")"},
      {with([&](Request& r) { r.url = "http://" + server.address() + "a"; }),
       "invalid URL: Port number was not a decimal number between 0 and 65535"},
      {with([](Request& r) { r.url = "no scheme"; }), ""},
      {with([](Request& r) {
         r.headers = {{"Bad Name", "v"}};
       }),
       R"(invalid header field name "Bad Name")"},
      {with([](Request& r) {
         r.headers = {{"X-Inject", "a\r\nEvil: 1"}};
       }),
       R"(invalid header field value for "X-Inject")"},
      {with([](Request& r) {
         r.headers = {{"X-Del", "a\x7f"}};
       }),
       R"(invalid header field value for "X-Del")"},
      {with([](Request& r) { r.allowedSchemes = "https"; }),
       R"(unsupported protocol scheme "http")"},
  };
  for (const auto& c : cases) {
    auto res = send(c.request);
    ASSERT_FALSE(res) << c.request.method << " " << c.request.url;
    EXPECT_TRUE(res.error().text().starts_with(
        fmt::format("{} {}: ", c.request.method, quote(c.request.url))))
        << res.error().text();
    if (!c.error.empty()) {
      // The message is layered: the outer error names the request and its cause carries the bare
      // reason compared here.
      ASSERT_NE(res.error().cause(), nullptr);
      EXPECT_EQ(res.error().cause()->text(), c.error);
    }
  }
  // A tab is allowed in a value.
  auto tab = send(with([](Request& r) { r.headers = {{"X-Tab", "a\tb"}}; }));
  ASSERT_TRUE(tab) << tab.error().text();
  // Only the request with the tab arrived. The connection count adds that the refused ones did not
  // even open a socket.
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(HttpClientTest, ReportsStatusReasonAndFieldsInOrder) {
  LocalHttpServer server([](const ReceivedRequest& r) {
    Reply reply;
    if (r.target == "/teapot") {
      reply.status = 418;
      reply.reason = "Short And Stout";
      reply.headers = {{"Set-Cookie", "a=1"}, {"x-lower", " spaced "}, {"Set-Cookie", "b=2"}};
      reply.body = "tip me over";
    } else if (r.target == "/bare") {
      // A status line without a reason phrase. The client still has to parse it, and statusText()
      // then supplies the standard phrase, giving "404 Not Found".
      reply.rawHead = "HTTP/1.1 404\r\nContent-Length: 4\r\n\r\n";
      reply.body = "none";
    } else if (r.target == "/empty") {
      // A 204 response has no body by definition, so the client has to finish at the end of the
      // head instead of waiting for more data.
      reply.status = 204;
    }
    return reply;
  });
  auto teapot = send(get(server.url("/teapot")));
  ASSERT_TRUE(teapot) << teapot.error().text();
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(teapot->reason, "Short And Stout");
  EXPECT_EQ(teapot->statusText(), "418 Short And Stout");
  // The 11 is the length of "tip me over", added by the server. Both Set-Cookie fields must
  // survive separately and in order, since cookies cannot be merged into one field.
  EXPECT_EQ(teapot->headers, (Headers{{"Set-Cookie", "a=1"},
                                      {"x-lower", "spaced"},
                                      {"Set-Cookie", "b=2"},
                                      {"Content-Length", "11"}}));
  EXPECT_EQ(teapot->body, "tip me over");

  auto bare = send(get(server.url("/bare")));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->statusText(), "404 Not Found");
  EXPECT_EQ(bare->body, "none");

  auto empty = send(get(server.url("/empty")));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
}

TEST_F(HttpClientTest, JoinsChunkedBodiesAndDropsTheirFraming) {
  const std::string body = test::patternBody(200000);
  LocalHttpServer server([&](const ReceivedRequest&) {
    Reply reply;
    reply.framing = Reply::Framing::kChunked;
    // 200000 is not a multiple of 777, so the body does not end on a full piece.
    reply.piece = 777;
    // The false length of 5 must not cut the body short. Fields that describe the transfer are
    // removed once the chunks are joined, which leaves X-Kept alone in the result.
    reply.headers = {{"Content-Length", "5"}, {"Trailer", "X-Sum"}, {"X-Kept", "yes"}};
    reply.body = body;
    return reply;
  });
  auto res = send(get(server.url("/")));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, body);
  EXPECT_EQ(res->headers, (Headers{{"X-Kept", "yes"}}));
}

TEST_F(HttpClientTest, DecodesGzipOnlyWhenItAskedForIt) {
  const std::string text = test::patternBody(100000);
  const std::string packed = test::gzipText(text);
  LocalHttpServer server([&](const ReceivedRequest& r) {
    Reply reply;
    reply.body = text;
    // For /plain the server ignores the offer and sends the text unpacked, so the client must
    // decode by what the response declares and not by what it asked for.
    reply.gzip = r.target != "/plain";
    // Sends a body packed in advance under an upper-case coding name, because content codings are
    // compared without regard to case. The server's own packing is switched off for it.
    if (r.target == "/upper")
      reply.headers = {{"Content-Encoding", "GZIP"}}, reply.gzip = false, reply.body = packed;
    if (r.target == "/corrupt")
      reply.gzip = false, reply.body = "not really gzip",
      reply.headers = {{"Content-Encoding", "gzip"}};
    if (r.target == "/chunked") reply.framing = Reply::Framing::kChunked, reply.piece = 1000;
    return reply;
  });
  struct Case {
    std::string path;
    bool acceptGzip;
    Headers headers;
    std::string body;         // expected
    bool encodingHeaderKept;  // Content-Encoding among the response's fields
    std::optional<std::string> sentAcceptEncoding;
  };
  // The last three cases get the packed bytes untouched with Content-Encoding kept. Decoding
  // happens only if the client added Accept-Encoding itself; a caller who sets that field, even to
  // "gzip", takes over the decoding.
  const std::vector<Case> cases = {
      {"/gz", true, {}, text, false, "gzip"},
      {"/upper", true, {}, text, false, "gzip"},
      {"/chunked", true, {}, text, false, "gzip"},
      {"/plain", true, {}, text, false, "gzip"},
      {"/gz", false, {}, packed, true, std::nullopt},
      {"/gz", true, {{"Accept-Encoding", "gzip"}}, packed, true, "gzip"},
      {"/gz", true, {{"Accept-Encoding", "br"}}, packed, true, "br"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Request r = get(server.url(c.path));
    r.acceptGzip = c.acceptGzip;
    r.headers = c.headers;
    auto res = send(r);
    ASSERT_TRUE(res) << c.path << ": " << res.error().text();
    EXPECT_TRUE(res->body == c.body) << "case " << i << " " << c.path;
    EXPECT_EQ(res->header("Content-Encoding") != nullptr, c.encodingHeaderKept) << "case " << i;
    // After decoding, the received length would describe the packed size and no longer match the
    // body, so it has to be gone too.
    if (!c.encodingHeaderKept && c.path != "/plain") {
      EXPECT_EQ(res->header("Content-Length"), nullptr) << "case " << i;
    }
    auto got = server.waitRequest(i);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header("Accept-Encoding"), c.sentAcceptEncoding) << "case " << i;
  }
  // HEAD never asks for gzip.
  Request head = get(server.url("/gz"));
  head.method = "HEAD";
  head.acceptGzip = true;
  ASSERT_TRUE(send(head));
  // The seven cases used request indices 0 to 6, so the HEAD request is number 7, which is
  // cases.size().
  EXPECT_FALSE(server.waitRequest(cases.size())->header("Accept-Encoding"));

  Request corrupt = get(server.url("/corrupt"));
  corrupt.acceptGzip = true;
  auto bad = send(corrupt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().root().text().starts_with("gzip: ")) << bad.error().text();
  EXPECT_TRUE(bad.error().text().starts_with(fmt::format("GET \"{}\": ", corrupt.url)))
      << bad.error().text();
}

TEST_F(HttpClientTest, BoundsTheBodyOrTruncatesIt) {
  LocalHttpServer server([](const ReceivedRequest& r) {
    Reply reply;
    // Every target except /exact yields 3 MiB, three times the 1 MiB limit used in the loop below.
    reply.generatedBody = r.target == "/exact" ? 4096 : 3 * 1024 * 1024;
    reply.gzip = r.target == "/gz";
    if (r.target == "/chunked") reply.framing = Reply::Framing::kChunked;
    return reply;
  });
  // The limit has to hold with a plain body, with chunks and with gzip, and give the same error
  // each time.
  for (const char* path : {"/big", "/chunked", "/gz"}) {
    Request r = get(server.url(path));
    r.maxBodyBytes = 1024 * 1024;
    r.acceptGzip = true;
    auto res = send(r);
    ASSERT_FALSE(res) << path;
    EXPECT_TRUE(isBodyTooLarge(res.error())) << res.error().text();
    EXPECT_EQ(res.error().text(),
              fmt::format("GET \"{}\": response body exceeds 1 MiB", server.url(path)));
  }
  Request exact = get(server.url("/exact"));
  // The limit is inclusive: exactly 4096 bytes pass and are not marked as truncated.
  exact.maxBodyBytes = 4096;
  auto fits = send(exact);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->body.size(), 4096u);
  EXPECT_FALSE(fits->truncated);

  Request capped = get(server.url("/big"));
  capped.maxBodyBytes = 4096;
  // Turns the overflow into a success that keeps the first 4096 bytes and sets the flag, so
  // callers can tell a cut body from a complete one.
  capped.truncateBody = true;
  auto cut = send(capped);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->body, test::patternBody(4096));
  EXPECT_TRUE(cut->truncated);
  EXPECT_FALSE(isBodyTooLarge(Error("something else")));
  // 256 shifted left by 20 is a whole number of MiB and is shown as such; 4097 is not, so it is
  // given in bytes.
  EXPECT_EQ(byteCountText(256u << 20), "256 MiB");
  EXPECT_EQ(byteCountText(4097), "4097 bytes");
}

TEST_F(HttpClientTest, StreamsTheBodyIntoASink) {
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 11;
  LocalHttpServer server([](const ReceivedRequest&) {
    Reply reply;
    reply.generatedBody = kSize;
    return reply;
  });
  std::size_t received = 0;
  std::size_t pieces = 0;
  bool intact = true;
  Request r = get(server.url("/download"));
  r.sink = [&](std::string_view piece) -> Result<void> {
    // Checks the piece against the pattern starting at the offset reached so far, so this has to
    // run before the counter is advanced. A lost, repeated or reordered piece shows up as a
    // mismatch.
    intact = intact && piece == test::patternBody(piece.size(), received);
    received += piece.size();
    ++pieces;
    return {};
  };
  auto res = send(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(intact);
  EXPECT_GT(pieces, 1u);
  // Bytes given to the sink are not collected a second time in the response.
  EXPECT_TRUE(res->body.empty());

  // An error returned by the sink ends the request and becomes its cause, with the usual request
  // prefix.
  r.sink = [](std::string_view) -> Result<void> { return fail("disk full"); };
  auto refused = send(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), fmt::format("GET \"{}\": disk full", r.url));
}

TEST_F(HttpClientTest, TheTimeLimitCoversHeadAndBody) {
  LocalHttpServer server([](const ReceivedRequest& r) {
    Reply reply;
    reply.body = "0123456789";
    if (r.target == "/late-head") reply.headDelay = 3s;
    // Ten bytes at one per 100ms take about a second, yet no single gap reaches 300ms. Only a
    // limit on the whole exchange, not on idle time, can fire here.
    if (r.target == "/slow-body") reply.piece = 1, reply.pieceDelay = 100ms;
    if (r.target == "/quick") reply.pieceDelay = 0ms;
    return reply;
  });
  struct Case {
    std::string path;
    std::string phase;  // empty: success
  };
  for (const Case& c : {Case{"/late-head", "awaiting the response head"},
                        Case{"/slow-body", "reading the response body"}, Case{"/quick", ""}}) {
    Request r = get(server.url(c.path));
    r.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto res = send(r);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.phase.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      continue;
    }
    ASSERT_FALSE(res) << c.path;
    EXPECT_EQ(res.error().text(),
              fmt::format("GET \"{}\": time limit of 300ms exceeded while {}", r.url, c.phase));
    // Less than the 3s head delay, which shows that send() gave up by itself instead of waiting
    // for the server.
    EXPECT_LT(took, 2s) << c.path;
  }
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyAsAllowed) {
  LocalHttpServer server([](const ReceivedRequest& r) {
    Reply reply;
    if (r.target.starts_with("/hop/")) {
      // Skips the five characters of "/hop/" to read how many redirects remain: /hop/2 leads to
      // /hop/1, and that leads to /end.
      const int left = std::stoi(r.target.substr(5));
      reply.status = 302;
      reply.headers = {{"Location", left > 1 ? fmt::format("/hop/{}", left - 1) : "/end"},
                       {"X-Hop", std::to_string(left)}};
      reply.body = "moved";
    } else if (r.target == "/to-https") {
      reply.status = 301;
      reply.headers = {{"Location", "https://127.0.0.1:1/"}};
    } else {
      reply.headers = {{"X-Final", "yes"}};
      reply.body = "arrived";
    }
    return reply;
  });
  // With the default redirect setting the 302 itself is the result, including its Location and
  // body.
  Request never = get(server.url("/hop/2"));
  auto first = send(never);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, 302);
  ASSERT_NE(first->header("Location"), nullptr);
  EXPECT_EQ(*first->header("Location"), "/hop/1");
  EXPECT_EQ(first->body, "moved");
  EXPECT_EQ(server.requestCount(), 1u);

  Request follow = get(server.url("/hop/2"));
  follow.maxRedirects = 10;
  auto last = send(follow);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->body, "arrived");
  EXPECT_EQ(last->header("X-Hop"), nullptr) << "fields of an earlier response leaked";
  EXPECT_NE(last->header("X-Final"), nullptr);
  // One request from the first send, then three more for /hop/2, /hop/1 and /end.
  EXPECT_EQ(server.requestCount(), 4u);

  Request tooMany = get(server.url("/hop/3"));
  // /hop/3 needs three redirects to reach /end, so the third exceeds the allowance of two.
  tooMany.maxRedirects = 2;
  auto stopped = send(tooMany);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().root().text(), "stopped after 2 redirects");

  Request scheme = get(server.url("/to-https"));
  scheme.maxRedirects = 10;
  // The scheme restriction applies to redirect targets as well as to the first URL. The root error
  // is the refusal, not a failed connection to port 1.
  scheme.allowedSchemes = "http";
  auto refused = send(scheme);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().root().text(),
            R"(redirect to "https://127.0.0.1:1/" refused: scheme not allowed)");
}

TEST_F(HttpClientTest, ReportsConnectionFailures) {
  const std::string dead = fmt::format("http://127.0.0.1:{}/x", deadPort());
  auto refused = send(get(dead));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(fmt::format("GET \"{}\": ", dead)))
      << refused.error().text();
  EXPECT_NE(refused.error().text().find("Connection refused"), std::string::npos)
      << refused.error().text();

  LocalHttpServer server([](const ReceivedRequest&) {
    Reply reply;
    reply.body = test::patternBody(100000);
    reply.piece = 1000;
    // The connection breaks after 5000 of 100000 bytes. A partial body must be reported as an
    // error, never returned as a short success.
    reply.breakAfter = 5000;
    return reply;
  });
  auto broken = send(get(server.url("/")));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with(fmt::format("GET \"{}\": ", server.url("/"))))
      << broken.error().text();
}

TEST_F(HttpClientTest, SharesKeepAliveConnectionsAcrossConcurrentRequests) {
  LocalHttpServer server([](const ReceivedRequest& r) {
    Reply reply;
    reply.body = r.target;
    // The delay keeps all eight requests of a round in flight together, so the first round needs
    // eight connections.
    reply.headDelay = 20ms;
    return reply;
  });
  constexpr int kRounds = 3;
  constexpr int kParallel = 8;
  int done = 0;
  int wrong = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kParallel; ++i) {
      const std::string path = fmt::format("/r{}/{}", round, i);
      // The path is captured by value because the loop variable is gone by the time the handler
      // runs.
      asio::co_spawn(io_, client_->send(get(server.url(path))),
                     [&, path](std::exception_ptr, Result<Response> res) {
                       ++done;
                       if (!res || res->body != path) ++wrong;
                     });
    }
    // The next round starts only after 8, 16 and then 24 completions, when the earlier connections
    // are idle and can be reused.
    ASSERT_TRUE(run([&] { return done == (round + 1) * kParallel; }));
  }
  EXPECT_EQ(wrong, 0);
  // 24 requests over exactly eight connections: the first round opened them and the later rounds
  // opened none.
  EXPECT_EQ(server.connectionCount(), static_cast<std::size_t>(kParallel));
  EXPECT_EQ(client_->pending(), 0u);
}

TEST_F(HttpClientTest, ManyWorkersKeepTheirRequestsMoving) {
  LocalHttpServer server([](const ReceivedRequest& r) { return Reply::text(r.target); });
  constexpr int kWorkers = 32;
  constexpr int kEach = 40;
  int done = 0;
  int wrong = 0;
  for (int w = 0; w < kWorkers; ++w) {
    // The lambda itself is handed over, not the awaitable it returns, so that its captures live as
    // long as the coroutine.
    asio::co_spawn(
        io_,
        [&, w]() -> asio::awaitable<void> {
          // A worker awaits each reply before sending again, so at most 32 of the 1280 requests
          // are in flight at once. That gives the upper bound on connections checked at the end.
          for (int i = 0; i < kEach; ++i) {
            const std::string path = fmt::format("/w{}/{}", w, i);
            auto res = co_await client_->send(get(server.url(path)));
            if (!res || res->body != path) ++wrong;
            ++done;
          }
        },
        asio::detached);
  }
  ASSERT_TRUE(run([&] { return done == kWorkers * kEach; }, 30s)) << done << " done";
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(server.connectionCount(), static_cast<std::size_t>(kWorkers));
}

TEST_F(HttpClientTest, ResolvesHostNames) {
  LocalHttpServer server;
  auto res = send(get(fmt::format("http://localhost:{}/named", server.port())));
  ASSERT_TRUE(res) << res.error().text();
  // The Host field carries the name from the URL, not the address it resolved to.
  EXPECT_EQ(server.waitRequest(0)->header("Host"), fmt::format("localhost:{}", server.port()));
}

TEST_F(HttpClientTest, LoopbackTargetsBypassTheProxyOthersUseIt) {
  LocalHttpServer target;
  LocalHttpServer proxy([](const ReceivedRequest&) { return Reply::text("via proxy"); });
  {
    // Both proxies point at a dead port, so a loopback request that went through either would fail
    // instead of passing unnoticed.
    test::ScopedEnv http("http_proxy", fmt::format("http://127.0.0.1:{}", deadPort()).c_str());
    test::ScopedEnv all("ALL_PROXY", fmt::format("http://127.0.0.1:{}", deadPort()).c_str());
    // With no exclusion list in either spelling, the bypass can only come from the client's own
    // treatment of loopback hosts.
    test::ScopedEnv no("no_proxy", nullptr);
    test::ScopedEnv noUpper("NO_PROXY", nullptr);
    for (const std::string& url :
         {target.url("/direct"), fmt::format("http://localhost:{}/direct", target.port())}) {
      auto res = send(get(url));
      ASSERT_TRUE(res) << url << ": " << res.error().text();
      EXPECT_EQ(res->body, "ok");
    }
  }
  test::ScopedEnv http("http_proxy", proxy.url("").c_str());
  test::ScopedEnv no("no_proxy", "elsewhere.test");
  // The .test domain is reserved and has no public addresses, so a reply shows that the proxy was
  // used and the name was not looked up locally.
  auto res = send(get("http://tunnel-target.test/page?q=1"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "via proxy");
  auto got = proxy.waitRequest(0);
  ASSERT_TRUE(got);
  // A proxy receives the full URL as the request target, while Host still names the final server.
  EXPECT_EQ(got->target, "http://tunnel-target.test/page?q=1");
  EXPECT_EQ(got->header("Host"), "tunnel-target.test");
}

#if defined(PORTWICK_TEST_TLS) && !defined(_WIN32)
// POSIX only: the Windows client's TLS is Schannel's, which trusts the system's store alone
// (no SSL_CERT_FILE there).
TEST_F(HttpClientTest, VerifiesHttpsPeersAgainstTheConfiguredAuthorities) {
  const auto certs = test::makeTestCertificates();
  test::TempDir dir;
  const std::string caFile = dir.path() + "/ca.pem";
  test::writeFile(caFile, certs.caPem);
  const std::string caDir = dir.path() + "/certs";
  std::filesystem::create_directory(caDir);
  // OpenSSL finds authorities in a folder by file name: the subject hash followed by a sequence
  // number, here ".0".
  test::writeFile(caDir + "/" + certs.caSubjectHash + ".0", certs.caPem);
  const std::string emptyDir = dir.path() + "/empty";
  std::filesystem::create_directory(emptyDir);

  LocalHttpServer::Options options;
  options.tls = LocalHttpServer::Tls{certs.serverCertPem, certs.serverKeyPem};
  LocalHttpServer server({}, options);
  struct Case {
    const char* file;
    const char* dir;
    bool trusted;
  };
  // The same server is tried with its authority given as a file, as a folder and not at all; only
  // the last must fail.
  for (const Case& c : {Case{caFile.c_str(), nullptr, true}, Case{nullptr, caDir.c_str(), true},
                        Case{nullptr, nullptr, false}}) {
    test::ScopedEnv file("SSL_CERT_FILE", c.file);
    // The system folder would not vouch for our authority anyway; an empty one keeps the
    // case about SSL_CERT_FILE alone.
    test::ScopedEnv folder("SSL_CERT_DIR", c.dir != nullptr ? c.dir : emptyDir.c_str());
    Request r = get(server.url("/secure"));
    r.allowedSchemes = "https";
    auto res = send(r);
    if (c.trusted) {
      ASSERT_TRUE(res) << (c.file ? "file: " : "dir: ") << res.error().text();
      EXPECT_EQ(res->body, "ok");
    } else {
      ASSERT_FALSE(res) << "an unknown authority was trusted";
      EXPECT_TRUE(res.error().text().starts_with(fmt::format("GET \"{}\": ", r.url)));
    }
  }
}

#endif

TEST_F(HttpClientTest, CancellationAndShutdownAbandonTheExchange) {
  LocalHttpServer server([](const ReceivedRequest&) {
    Reply reply;
    reply.headDelay = 5s;
    return reply;
  });
  asio::cancellation_signal cancel;
  std::optional<Result<Response>> out;
  asio::co_spawn(
      io_, client_->send(get(server.url("/slow"))),
      asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, Result<Response> res) { out = std::move(res); }));
  // Waits until the server has the request, so the cancellation hits a running exchange and not
  // one that has yet to start.
  ASSERT_TRUE(run([&] { return server.requestCount() == 1; }));
  cancel.emit(asio::cancellation_type::terminal);
  // The 2s bound is shorter than the 5s head delay, so the outcome has to come from the
  // cancellation and not from a late reply.
  ASSERT_TRUE(run([&] { return out.has_value(); }, 2s));
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().root().text(), "request cancelled");
  EXPECT_EQ(client_->pending(), 0u);

  // A client destroyed with a request in flight abandons it cleanly.
  bool finished = false;
  asio::co_spawn(io_, client_->send(get(server.url("/slow"))),
                 [&](std::exception_ptr, Result<Response>) { finished = true; });
  ASSERT_TRUE(run([&] { return server.requestCount() == 2; }));
  client_.reset();
  // Gives leftover work a chance to run after the client is gone, so a completion that was still
  // delivered would be noticed below.
  io_.run_for(50ms);
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace portwick::http
