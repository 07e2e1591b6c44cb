// The local inspector: real exchanges forwarded to a local service on 127.0.0.1 while the
// inspector listens beside them on the same event loop, and its page and API asked over HTTP.
#include "inspect/inspector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "http/client.hpp"
#include "protocol/message_types.hpp"
#include "support/local_http_server.hpp"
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
    auto started = Inspector::start(io.get_executor(), "127.0.0.1:0", service.address());
    if (!started) throw std::runtime_error(started.error().text());
    inspector = *started;
    forwarder.observe(inspector);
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

  // Asks the inspector, with `host` as the Host field (empty: its own address).
  http::Response ask(std::string method, std::string target, std::string host = {}) {
    http::Request r;
    r.method = std::move(method);
    r.url = inspector->url() + target;
    if (!host.empty()) r.headers.push_back({"Host", host});
    r.timeout = 5s;
    auto got = run(web.send(std::move(r)));
    if (!got) throw std::runtime_error(got.error().text());
    return std::move(*got);
  }

  std::string port() const { return inspector->url().substr(inspector->url().rfind(':') + 1); }
  std::string token() {
    const std::string page = ask("GET", "/").body;
    const auto at = page.find("name=\"inspector-token\" content=\"") + 32;
    return page.substr(at, page.find('"', at) - at);
  }

  test::LocalHttpServer service;
  asio::io_context io;
  tunnel::HTTPForwarder forwarder{service.address(), tunnel::Timings{}};
  http::Client web{io.get_executor()};
  std::shared_ptr<Inspector> inspector;
};

TEST(InspectorAddressTest, FromTheSetting) {
  EXPECT_EQ(addressFromSetting(nullptr), std::nullopt);
  EXPECT_EQ(addressFromSetting(""), std::nullopt);
  EXPECT_EQ(addressFromSetting("1"), "127.0.0.1:4040");
  EXPECT_EQ(addressFromSetting("0.0.0.0:5000"), "0.0.0.0:5000");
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
  // Newest first.
  const auto broken = list.find("\"url\":\"/broken\"");
  const auto page = list.find("\"url\":\"/page\"");
  const auto logo = list.find("\"url\":\"/logo\"");
  const auto items = list.find("\"url\":\"/items?x=1\"");
  ASSERT_NE(items, std::string::npos) << list;
  EXPECT_LT(broken, page);
  EXPECT_LT(page, logo);
  EXPECT_LT(logo, items);
  // Both sides: the request's fields and body as sent, the response's status and body.
  EXPECT_THAT(list, HasSubstr(R"("method":"POST","url":"/items?x=1","status":201,"error":"")"));
  EXPECT_THAT(list, HasSubstr(R"(["Content-Type","application/json"])"));
  EXPECT_THAT(list,
              HasSubstr(R"("body":{"size":12,"kept":12,"gzip":false,"text":"{\"name\":\"a\"}"})"));
  EXPECT_THAT(list,
              HasSubstr(R"("body":{"size":13,"kept":13,"gzip":false,"text":"{\"made\":true}"})"));
  // A binary body by its size and in hexadecimal; a gzip body decoded.
  EXPECT_THAT(
      list, HasSubstr(R"("body":{"size":10,"kept":10,"gzip":false,"hex":"89504e470d0a1a0a0001"})"));
  EXPECT_THAT(list, HasSubstr(R"(["Content-Encoding","gzip"])"));
  EXPECT_THAT(
      list,
      HasSubstr(
          R"("body":{"size":19,"kept":19,"gzip":true,"text":"\u003cp\u003ehello, world\u003c/p\u003e"})"));
  // A failed exchange by its error.
  EXPECT_THAT(list, HasSubstr(R"("url":"/broken","status":0,"error":"malformed response: )"));

  const http::Response html = ask("GET", "/");
  EXPECT_EQ(html.status, 200);
  EXPECT_THAT(html.body, HasSubstr("<title>portwick inspector</title>"));
  EXPECT_THAT(html.body, Not(HasSubstr("{{token}}")));
  EXPECT_EQ(token().size(), 32u);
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
    inspector->exchanged(std::move(request), cut ? big.size() : 5, response, 1ms);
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

}  // namespace
}  // namespace portwick::inspect
