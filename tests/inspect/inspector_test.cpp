// The local inspector: real exchanges forwarded to a local service on 127.0.0.1 while the
// inspector listens beside them on the same event loop, and its page and API asked over HTTP.
#include "inspect/inspector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "http/client.hpp"
#include "protocol/message_types.hpp"
#include "support/local_http_server.hpp"
#include "support/run_until.hpp"
#include "support/test_support.hpp"
#include "tunnel/http_forward.hpp"

namespace portwick::inspect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

class InspectorTest : public ::testing::Test {
 protected:
  InspectorTest() {
    service.setHandler([](const test::ReceivedRequest& r) {
      if (r.target == "/items?x=1") {
        Reply reply = Reply::text(R"({"made":true})");
        reply.status = 201;
        reply.headers = {{"Content-Type", "application/json"}};
        return reply;
      }
      if (r.target == "/logo") return Reply::text(std::string("\x89PNG\r\n\x1a\n\x00\x01", 10));
      if (r.target == "/page") {
        Reply reply = Reply::text("<p>hello, world</p>");
        reply.gzip = true;
        return reply;
      }
      return Reply::text("ok");
    });
    auto started = Inspector::start(io.get_executor(), "127.0.0.1:0");
    if (!started) throw std::runtime_error(started.error().text());
    inspector = *started;
    forwarder.observe(inspector->forTunnel("web", service.address()));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&out](const std::exception_ptr& e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    for (int i = 0; i < 1000 && !out; ++i) io.run_for(10ms);
    if (!out) throw std::runtime_error("the task did not end");
    return std::move(*out);
  }

  protocol::WireMessage forward(std::string method, std::string url,
                                protocol::HeaderMap headers = {}, std::string body = {}) {
    protocol::Message m;
    m.Type = protocol::msg::kHTTPRequest;
    m.RequestID = "r";
    m.Method = std::move(method);
    m.URL = std::move(url);
    m.Headers = std::move(headers);
    m.Body = std::move(body);
    return run([](tunnel::HTTPForwarder& f,
                  protocol::Message m) -> asio::awaitable<protocol::WireMessage> {
      co_return co_await f.handle(m);
    }(forwarder, std::move(m)));
  }

  // Asks the inspector, with `host` as the Host field (empty: its own address) and, when
  // `withKey`, the cookie that its page's address sets.
  http::Response ask(std::string method, std::string target, std::string host = {},
                     bool withKey = true) {
    http::Request r;
    r.method = std::move(method);
    r.url = inspector->url() + target;
    if (!host.empty()) r.headers.push_back({"Host", host});
    if (withKey) r.headers.push_back({"Cookie", "theme=dark; " + cookie()});
    r.timeout = 5s;
    auto got = run(web.send(std::move(r)));
    if (!got) throw std::runtime_error(got.error().text());
    return std::move(*got);
  }

  std::string port() const { return inspector->url().substr(inspector->url().rfind(':') + 1); }
  std::string cookie() const { return inspector->cookieName() + "=" + inspector->key(); }
  std::string token() {
    const std::string page = ask("GET", "/").body;
    const auto at = page.find("name=\"inspector-token\" content=\"") + 32;
    return page.substr(at, page.find('"', at) - at);
  }

  // Starts another inspector in place of the first, within `limits`.
  void restart(const http::ServerLimits& limits) {
    auto started = Inspector::start(io.get_executor(), "127.0.0.1:0", limits);
    if (!started) throw std::runtime_error(started.error().text());
    inspector = *started;
    forwarder.observe(inspector->forTunnel("web", service.address()));
  }

  // A plain connection to the inspector from the test's thread, never read unless asked.
  asio::ip::tcp::socket dial(int receiveBuffer = 0) {
    asio::ip::tcp::socket s(clientIo);
    s.open(asio::ip::tcp::v4());
    if (receiveBuffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    s.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port()))});
    return s;
  }

  // Runs the inspector's loop until `done`, for at most five seconds.
  bool runUntil(const std::function<bool()>& done) { return test::runUntil(io, done, 5s); }

  // Whether the inspector has closed `s` (end of stream or reset), without waiting.
  static bool closedByServer(asio::ip::tcp::socket& s) {
    s.non_blocking(true);
    char buf[4096];
    boost::system::error_code ec;
    while (s.read_some(asio::buffer(buf), ec) > 0) {
    }
    return ec && ec != asio::error::would_block;
  }

  asio::io_context clientIo;
  test::LocalHttpServer service;
  asio::io_context io;
  tunnel::HTTPForwarder forwarder{service.address(), tunnel::Timings{}};
  http::Client web{io.get_executor()};
  std::shared_ptr<Inspector> inspector;
};

TEST(InspectorAddressTest, FromTheSetting) {
  EXPECT_EQ(*addressFromSetting(nullptr), std::nullopt);
  EXPECT_EQ(*addressFromSetting(""), std::nullopt);
  EXPECT_EQ(*addressFromSetting("1"), (InspectAddress{"127.0.0.1:4040", kDefaultAlternatives}));
  for (const char* taken : {"0.0.0.0:5000", "[::1]:0", "localhost:4041", ":4041"}) {
    EXPECT_EQ(*addressFromSetting(taken), (InspectAddress{taken, 0})) << taken;
  }
  // What is no address to listen at is refused before anything starts, naming the forms.
  for (const char* refused : {"yes", "true", "4041", "127.0.0.1", "example.com:4040",
                              "127.0.0.1:65536", "127.0.0.1:-1", "[::1:4040"}) {
    auto at = addressFromSetting(refused);
    ASSERT_FALSE(at) << refused;
    EXPECT_EQ(at.error().text(), "PORTWICK_INSPECT is \"" + std::string(refused) +
                                     "\": use 1 (127.0.0.1:4040, or the next free port up to "
                                     "4049) or IP:PORT, such as 127.0.0.1:4041 or localhost:4041");
  }
}

// A taken port: the next free one of the alternatives, or the error when there are none.
TEST(InspectorAddressTest, ATakenPortGivesWayOnlyWhenAlternativesAreAllowed) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = taken.local_endpoint().port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  test::LocalHttpServer service;
  auto refused = Inspector::start(io.get_executor(), address);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("inspector: listen tcp " + address + ": "));
  auto moved = Inspector::start(io.get_executor(), address, kServerLimits, 3);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_NE((*moved)->url(), "http://" + address);
  EXPECT_THAT((*moved)->url(), ::testing::StartsWith("http://127.0.0.1:"));
}

TEST_F(InspectorTest, ListsTheExchangesNewestFirstWithBothSides) {
  forward("POST", "/items?x=1", {{"Content-Type", {"application/json"}}}, R"({"name":"a"})");
  forward("GET", "/logo");
  forward("GET", "/page", {{"Accept-Encoding", {"gzip"}}});
  service.setHandler([](const test::ReceivedRequest&) {
    Reply r = Reply::text("");
    r.rawHead = "not http\r\n\r\n";
    r.close = true;
    return r;
  });
  forward("GET", "/broken");

  const http::Response got = ask("GET", "/api/requests");
  ASSERT_EQ(got.status, 200);
  const std::string& list = got.body;
  // Newest first, with what the table shows and no more.
  const auto broken = list.find("\"url\":\"/broken\"");
  const auto page = list.find("\"url\":\"/page\"");
  const auto logo = list.find("\"url\":\"/logo\"");
  const auto items = list.find("\"url\":\"/items?x=1\"");
  ASSERT_NE(items, std::string::npos) << list;
  EXPECT_LT(broken, page);
  EXPECT_LT(page, logo);
  EXPECT_LT(logo, items);
  EXPECT_THAT(list, HasSubstr(R"("method":"POST","url":"/items?x=1","status":201,"error":"",)"
                              R"("replayable":true,"requestBytes":12,"responseBytes":13})"));
  EXPECT_THAT(list, Not(HasSubstr("fields")));
  EXPECT_THAT(list, HasSubstr(R"("url":"/broken","status":0,"error":"malformed response: )"));

  // Each exchange whole, one at a time: both sides' fields and bodies.
  const std::string posted = ask("GET", "/api/requests/1").body;
  EXPECT_THAT(posted, HasSubstr(R"(["Content-Type","application/json"])"));
  // Where it went, and the request as the edge relayed it from the visitor.
  EXPECT_THAT(posted, HasSubstr(R"("local":")" + service.address() +
                                R"(","visitor":{"method":"POST","url":"/items?x=1","host":"",)"
                                R"("fields":[["Content-Type","application/json"]],"omitted":0})"));
  EXPECT_THAT(posted, HasSubstr(R"("body":{"size":12,"kept":12,"whole":true,"gzip":false,)"
                                R"("shown":12,"text":"{\"name\":\"a\"}"})"));
  EXPECT_THAT(posted, HasSubstr(R"("body":{"size":13,"kept":13,"whole":true,"gzip":false,)"
                                R"("shown":13,"text":"{\"made\":true}"})"));
  // A binary body by its size and in hexadecimal; a gzip body decoded.
  EXPECT_THAT(ask("GET", "/api/requests/2").body,
              HasSubstr(R"("body":{"size":10,"kept":10,"whole":true,"gzip":false,"shown":10,)"
                        R"("hex":"89504e470d0a1a0a0001"})"));
  const std::string zipped = ask("GET", "/api/requests/3").body;
  EXPECT_THAT(zipped, HasSubstr(R"(["Content-Encoding","gzip"])"));
  EXPECT_THAT(zipped, HasSubstr(R"("kept":19,"whole":true,"gzip":true,"shown":19,)"
                                R"("text":"\u003cp\u003ehello, world\u003c/p\u003e"})"));
  EXPECT_EQ(ask("GET", "/api/requests/9").status, 404);
  EXPECT_EQ(ask("POST", "/api/requests/1").status, 405);

  const http::Response html = ask("GET", "/");
  EXPECT_EQ(html.status, 200);
  EXPECT_THAT(html.body, HasSubstr("<title>portwick inspector</title>"));
  EXPECT_THAT(html.body, Not(HasSubstr("{{token}}")));
  EXPECT_EQ(token().size(), 32u);
}

// Another local user can reach the port but not the key, which only the printed address
// holds: nothing is answered without it.
TEST_F(InspectorTest, EveryRequestNeedsTheKey) {
  forward("GET", "/private", {{"Authorization", {"Bearer secret"}}});
  const std::string key = inspector->key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(inspector->openURL(), inspector->url() + "/?key=" + key);
  const std::string wrong(32, '0');
  for (const char* target : {"/", "/api/requests", "/api/requests/1"}) {
    const http::Response refused = ask("GET", target, "", false);
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_THAT(refused.body, Not(HasSubstr("secret"))) << target;
    EXPECT_EQ(ask("GET", std::string(target) + "?key=" + wrong, "", false).status, 401) << target;
  }
  EXPECT_EQ(ask("GET", "/api/requests?key=" + key, "", false).status, 200);

  // The printed address sets the key in a cookie for this listener and leaves the address
  // bar without it.
  const http::Response opened = ask("GET", "/?key=" + key, "", false);
  EXPECT_EQ(opened.status, 303);
  ASSERT_NE(opened.header("Location"), nullptr);
  EXPECT_EQ(*opened.header("Location"), "/");
  ASSERT_NE(opened.header("Set-Cookie"), nullptr);
  EXPECT_EQ(*opened.header("Set-Cookie"),
            inspector->cookieName() + "=" + key + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(ask("GET", "/api/requests/1").status, 200);
}

// What one answer carries is bounded by what it costs to send, and the list by what the
// table shows, however large and however escaped the exchanges are.
TEST_F(InspectorTest, AnswersStayBoundedWhateverTheExchanges) {
  const std::string angles(kKeptBodyBytes, '<');
  const std::string wideValue(900 * 1024, 'v');
  for (std::size_t i = 0; i < kKeptExchanges; ++i) {
    http::LocalRequest request{"POST /" + std::string(4000, '&') +
                                   " HTTP/1.1\r\nHost: x\r\n"
                                   "X-Wide: " +
                                   wideValue + "\r\nX-After: 1\r\n\r\n",
                               angles, false, false, false};
    http::LocalResponse response;
    response.status = 200;
    response.fieldText =
        "X-Small"
        "1"
        "X-Wide" +
        wideValue;
    response.fields = {{0, 7, 7, 1}, {8, 6, 14, static_cast<std::uint32_t>(wideValue.size())}};
    response.body = angles;
    inspector->exchanged({"web", service.address()}, request, angles.size(), response, 1ms, {});
  }
  const Exchange& newest = inspector->log().exchanges().front();
  EXPECT_EQ(newest.responseHead.fields.size(), 1u);
  EXPECT_EQ(newest.responseHead.omitted, 1u);
  EXPECT_EQ(newest.requestHead.omitted, 2u) << "the wide field and those after it";
  EXPECT_FALSE(newest.replayable) << "its head was not kept whole";

  const std::string list = ask("GET", "/api/requests").body;
  EXPECT_LT(list.size(), kKeptExchanges * (kListedTextBytes + 400)) << "the list carries the table";
  const std::string one = ask("GET", "/api/requests/" + std::to_string(newest.id)).body;
  EXPECT_LT(one.size(), 2 * kSentBodyBytes + 2 * kSentFieldBytes + kSentTextBytes + 1024);
  EXPECT_THAT(one, HasSubstr(R"("omitted":1,"body":{"size":65536,"kept":65536,"whole":true,)"
                             R"("gzip":false,"shown":21845,"text":"\u003c)"));
}

TEST_F(InspectorTest, ReplaySendsAKeptRequestToTheServiceAgain) {
  forward("POST", "/items?x=1", {{"X-Seen", {"once"}}}, R"({"name":"a"})");
  ASSERT_EQ(service.requestCount(), 1u);
  const std::string value = token();

  // Refused without the page's value, with a GET, for an exchange that is not kept.
  struct Case {
    const char* method;
    std::string target;
    int status;
  };
  for (const Case& c : {Case{"POST", "/api/replay?id=1", 403},
                        Case{"POST", "/api/replay?id=1&token=" + std::string(32, '0'), 403},
                        Case{"GET", "/api/replay?id=1&token=" + value, 405},
                        Case{"POST", "/api/replay?id=7&token=" + value, 404},
                        Case{"POST", "/api/replay?id=x&token=" + value, 404}}) {
    EXPECT_EQ(ask(c.method, c.target).status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(service.requestCount(), 1u);

  const http::Response accepted = ask("POST", "/api/replay?id=1&token=" + value);
  EXPECT_EQ(accepted.status, 202);
  for (int i = 0; i < 500 && inspector->log().exchanges().size() < 2; ++i) io.run_for(10ms);
  ASSERT_EQ(service.requestCount(), 2u);
  const auto requests = service.requests();
  EXPECT_EQ(requests[1].raw, requests[0].raw) << "the same request, head and body";
  const std::string list = ask("GET", "/api/requests").body;
  EXPECT_THAT(list, HasSubstr(R"({"id":2,"replayOf":1,)"));
  EXPECT_THAT(ask("GET", "/api/requests/2").body, HasSubstr(R"("visitor":null)"))
      << "a replay came from no visitor";

  // Clearing takes the page's value too, and forgets every exchange.
  EXPECT_EQ(ask("POST", "/api/clear").status, 403);
  EXPECT_EQ(ask("POST", "/api/clear?token=" + value).status, 200);
  EXPECT_EQ(ask("GET", "/api/requests").body, "[]");
  forward("GET", "/after");
  EXPECT_THAT(ask("GET", "/api/requests").body, HasSubstr(R"({"id":3,)")) << "ids go on";
}

// A request that the tunnel's access rules refused is listed, marked, with the answer the
// visitor got from the client; the tunnel's credentials show on neither side, even when the
// local service gets them.
TEST_F(InspectorTest, RefusedRequestsAreListedAndCredentialsNeverShown) {
  test::CapturedOutput out;
  tunnel::StatusOutput lines(out.file());
  tunnel::Config cfg;
  cfg.Proto = "http";
  cfg.Auth = *tunnel::BasicAuth::parse({"web:correct horse"});
  cfg.PassAuth = true;
  cfg.Addresses = *net::AddressRules::parse({}, {"203.0.113.9"});
  forwarder.guard(std::make_shared<tunnel::VisitorAccess>(io.get_executor(), cfg, lines, 10s));
  const std::string good = "Basic d2ViOmNvcnJlY3QgaG9yc2U=";  // web:correct horse
  forward("GET", "/in", {{"Authorization", {good}}});
  forward("GET", "/wrong", {{"authorization", {"Basic d2ViOndyb25n"}}});
  forward("GET", "/denied", {{"Authorization", {good}}, {"X-Forwarded-For", {"203.0.113.9"}}});
  ASSERT_EQ(service.requestCount(), 1u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), good) << "passed on";

  const std::string list = ask("GET", "/api/requests").body;
  EXPECT_THAT(list, HasSubstr(R"("url":"/denied","status":403,"error":"","refused":"deny",)"
                              R"("replayable":false,)"));
  EXPECT_THAT(list, HasSubstr(R"("url":"/wrong","status":401,"error":"","refused":"auth",)"));
  EXPECT_THAT(list, HasSubstr(R"("url":"/in","status":200,"error":"","replayable":true,)"));
  const std::string wrong = ask("GET", "/api/requests/2").body;
  EXPECT_THAT(wrong, HasSubstr(R"x("fields":[["authorization","(hidden)"]])x"));
  EXPECT_THAT(wrong, HasSubstr(R"(["Www-Authenticate","Basic realm=\"portwick\""])"));
  EXPECT_THAT(wrong, HasSubstr(R"("text":"Unauthorized\n")"));
  EXPECT_THAT(wrong, HasSubstr(R"("request":{"fields":[],"omitted":0,)")) << "nothing was sent";
  const std::string in = ask("GET", "/api/requests/1").body;
  EXPECT_THAT(in, HasSubstr(R"x(["Authorization","(hidden)"])x"));
  for (const std::string& shown : {wrong, in, ask("GET", "/api/requests/3").body}) {
    EXPECT_THAT(shown, Not(HasSubstr("d2Vi"))) << "no credentials, ever";
  }
  EXPECT_EQ(ask("POST", "/api/replay?id=2&token=" + token()).status, 409);
}

// One inspector for every HTTP tunnel: each exchange listed with its tunnel's name, and a
// replay sent to that tunnel's own local service.
TEST_F(InspectorTest, ListsTheExchangesOfEveryTunnelAndReplaysEachToItsOwnService) {
  test::LocalHttpServer api([](const test::ReceivedRequest&) { return Reply::text("api"); });
  tunnel::HTTPForwarder apiForwarder{api.address(), tunnel::Timings{}};
  apiForwarder.observe(inspector->forTunnel("api", api.address()));
  forward("GET", "/from-web");
  protocol::Message m;
  m.Type = protocol::msg::kHTTPRequest;
  m.RequestID = "r";
  m.Method = "PUT";
  m.URL = "/from-api";
  run([](tunnel::HTTPForwarder& f, protocol::Message m) -> asio::awaitable<protocol::WireMessage> {
    co_return co_await f.handle(m);
  }(apiForwarder, std::move(m)));

  const std::string list = ask("GET", "/api/requests").body;
  EXPECT_THAT(list, HasSubstr(R"({"id":2,"replayOf":0,"tunnel":"api",)"));
  EXPECT_THAT(list, HasSubstr(R"({"id":1,"replayOf":0,"tunnel":"web",)"));
  EXPECT_THAT(ask("GET", "/api/requests/2").body, HasSubstr(R"("local":")" + api.address() + "\""));

  EXPECT_EQ(ask("POST", "/api/replay?id=2&token=" + token()).status, 202);
  for (int i = 0; i < 500 && inspector->log().exchanges().size() < 3; ++i) io.run_for(10ms);
  EXPECT_EQ(api.requestCount(), 2u);
  EXPECT_EQ(service.requestCount(), 1u);
  EXPECT_THAT(ask("GET", "/api/requests").body,
              HasSubstr(R"({"id":3,"replayOf":2,"tunnel":"api",)"));
}

// An exchange is kept with the upstream it went to: a route's service or a folder is
// listed as such, and a replay goes there again, not to the tunnel's own local service.
TEST_F(InspectorTest, AReplayGoesWhereItsRouteSentIt) {
  test::LocalHttpServer api(
      [](const test::ReceivedRequest& r) { return Reply::text("api " + r.target); });
  test::TempDir site;
  test::writeFile(site.path() + "/page.txt", "from the folder\n");
  tunnel::HTTPReach reach;
  http::Upstream apiUpstream;
  apiUpstream.address = api.address();
  http::Upstream folder;
  folder.kind = http::UpstreamKind::Folder;
  folder.address = site.path();
  reach.routes = {{"/api", apiUpstream, true}, {"/files", folder, true}};
  tunnel::HTTPForwarder routed{service.address(), tunnel::Timings{}, nullptr, nullptr, reach};
  routed.observe(inspector->forTunnel("web", service.address()));
  auto send = [&](std::string url) {
    protocol::Message m;
    m.Type = protocol::msg::kHTTPRequest;
    m.RequestID = "r";
    m.Method = "GET";
    m.URL = std::move(url);
    run([](tunnel::HTTPForwarder& f,
           protocol::Message m) -> asio::awaitable<protocol::WireMessage> {
      co_return co_await f.handle(m);
    }(routed, std::move(m)));
  };
  send("/api/items");
  send("/files/page.txt");
  EXPECT_THAT(ask("GET", "/api/requests/1").body, HasSubstr(R"("local":")" + api.address() + "\""));
  EXPECT_THAT(ask("GET", "/api/requests/2").body,
              HasSubstr(R"("local":"file:)" + site.path() + "\""));

  const std::string value = token();
  EXPECT_EQ(ask("POST", "/api/replay?id=1&token=" + value).status, 202);
  EXPECT_EQ(ask("POST", "/api/replay?id=2&token=" + value).status, 202);
  for (int i = 0; i < 500 && inspector->log().exchanges().size() < 4; ++i) io.run_for(10ms);
  ASSERT_EQ(inspector->log().exchanges().size(), 4u);
  EXPECT_EQ(api.requestCount(), 2u);
  EXPECT_EQ(api.requests().at(1).target, "/items") << "the request as it went, prefix stripped";
  EXPECT_EQ(service.requestCount(), 0u) << "nothing went to the tunnel's own service";
  for (const auto& e : inspector->log().exchanges()) {
    if (e.replayOf == 2) {
      EXPECT_EQ(e.status, 200);
      EXPECT_EQ(e.local, "file:" + site.path());
    }
  }
}

TEST_F(InspectorTest, OnlyItsOwnAddressesMayAsk) {
  struct Case {
    std::string host;
    int status;
  };
  for (const Case& c :
       {Case{"127.0.0.1:" + port(), 200}, Case{"localhost:" + port(), 200},
        Case{"LOCALHOST:" + port(), 200}, Case{"evil.example:" + port(), 403},
        Case{"evil.example", 403}, Case{"127.0.0.1:1", 403}, Case{"127.0.0.1", 403}}) {
    EXPECT_EQ(ask("GET", "/api/requests", c.host).status, c.status) << c.host;
  }
}

TEST_F(InspectorTest, KeepsABoundedNumberOfExchangesAndBodyBytes) {
  const std::string big(kKeptBodyBytes + 10, 'b');
  const int last = static_cast<int>(kKeptExchanges) + 5;
  for (int i = 1; i <= last; ++i) {
    // The newest came with a request body longer than what is kept.
    const bool cut = i == last;
    http::LocalRequest request{"POST /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n",
                               cut ? big.substr(0, kKeptBodyBytes) : "small", false, false};
    http::LocalResponse response;
    response.status = 200;
    response.body = big;
    inspector->exchanged({"web", service.address()}, request, cut ? big.size() : 5, response, 1ms,
                         {});
  }
  const auto& kept = inspector->log().exchanges();
  ASSERT_EQ(kept.size(), kKeptExchanges);
  EXPECT_EQ(kept.front().id, static_cast<std::uint64_t>(last));
  EXPECT_EQ(kept.back().id, 6u);
  EXPECT_EQ(kept.front().target, "/n/" + std::to_string(last));
  EXPECT_EQ(kept.front().responseBody.size, big.size());
  EXPECT_EQ(kept.front().responseBody.bytes.size(), kKeptBodyBytes);
  EXPECT_EQ(kept.front().requestBody.size, big.size());
  EXPECT_FALSE(kept.front().replayable);
  EXPECT_TRUE(kept[1].replayable);
  // A request not kept whole cannot be sent again.
  EXPECT_EQ(ask("POST", "/api/replay?id=" + std::to_string(last) + "&token=" + token()).status,
            409);
  EXPECT_EQ(service.requestCount(), 0u);
}

// The inspector's port cannot take the tunnel's descriptors or memory: connections beyond
// the bound take the place of those that have waited longest for a request, heads are
// bounded in size and time, and idle connections are closed.
TEST_F(InspectorTest, ConnectionsAreBoundedInNumberSizeAndTime) {
  restart({.readHeader = 10s, .maxHeaderBytes = 4096, .idle = 300ms, .maxConnections = 4});
  std::vector<asio::ip::tcp::socket> flood;
  const std::string unfinished = "GET /api/requests HTTP/1.1\r\nHost: 127.0.0.1:" + port() + "\r\n";
  for (int i = 0; i < 10; ++i) {
    flood.push_back(dial());
    asio::write(flood.back(), asio::buffer(unfinished));
  }
  auto evicted = [&] {
    std::size_t n = 0;
    for (auto& s : flood) n += closedByServer(s);
    return n;
  };
  // An evicted connection's end is seen by its peer a moment before the server has
  // counted it out (under wine, several turns of the loop): wait for both.
  auto settled = [&] { return inspector->connections() <= 4u; };
  ASSERT_TRUE(runUntil([&] { return evicted() == 6 && settled(); })) << evicted() << " closed";
  EXPECT_LE(inspector->connections(), 4u);
  // Someone who asks in full is still answered, in the place of the oldest waiting head.
  EXPECT_EQ(ask("GET", "/api/requests").status, 200);
  EXPECT_EQ(evicted(), 7u);
  runUntil(settled);
  EXPECT_LE(inspector->connections(), 4u);

  // A head over the bound is refused.
  auto big = dial();
  asio::write(big, asio::buffer(unfinished + "X-Pad: " + std::string(8192, 'p') + "\r\n\r\n"));
  std::string answer;
  ASSERT_TRUE(runUntil([&] {
    big.non_blocking(true);
    char buf[512];
    boost::system::error_code ec;
    const std::size_t n = big.read_some(asio::buffer(buf), ec);
    answer.append(buf, n);
    return ec && ec != asio::error::would_block;
  }));
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 431 "));

  // Idle ones, the client's own kept-alive connection among them, are closed.
  flood.clear();
  ASSERT_TRUE(runUntil([&] { return inspector->connections() == 0; }))
      << inspector->connections() << " still open";
}

TEST_F(InspectorTest, HeadsThatDribbleAndReadersThatNeverReadAreCut) {
  // An idle limit too: where the system takes every answer into its buffers (wine), the
  // reader that never reads is cut once it has nothing more to ask.
  restart({.readHeader = 300ms, .idle = 300ms, .write = 300ms, .maxConnections = 8});
  const std::string body(kKeptBodyBytes, '<');
  forward("POST", "/big", {}, body);
  // A head that never ends.
  auto dribbler = dial();
  asio::write(dribbler, asio::buffer("GET / HTTP/1.1\r\n"));
  // Answers that are asked for and never read: the writes stall, then end at the limit.
  auto stalled = dial(4096);
  std::string requests;
  for (int i = 0; i < 100; ++i) {
    requests += "GET /api/requests/1 HTTP/1.1\r\nHost: 127.0.0.1:" + port() +
                "\r\nCookie: " + cookie() + "\r\n\r\n";
  }
  asio::write(stalled, asio::buffer(requests));
  EXPECT_TRUE(runUntil([&] { return closedByServer(dribbler); })) << "the head that never ends";
  ASSERT_TRUE(runUntil([&] { return inspector->connections() == 0; }))
      << inspector->connections() << " still open";
  EXPECT_EQ(ask("GET", "/api/requests/1").status, 200) << "the inspector still answers";
}

}  // namespace
}  // namespace portwick::inspect
