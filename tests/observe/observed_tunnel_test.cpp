// A real session's events as the event log and the metrics page report them: the fake
// control server, real local services, the log's lines and the page asked over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/tasks.hpp"
#include "http/client.hpp"
#include "observe/event_log.hpp"
#include "observe/metrics_server.hpp"
#include "observe/tunnel_board.hpp"
#include "protocol/message_types.hpp"
#include "support/local_http_server.hpp"
#include "support/local_services.hpp"
#include "support/promtool.hpp"
#include "support/tunnel_fixture.hpp"

namespace portwick::observe {
namespace {

namespace asio = boost::asio;
namespace msg = protocol::msg;
using protocol::Message;
using test::FakeControlServer;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A default time point is the epoch, so each line starts with the same stamp, which logged() can
// check and cut off.
std::chrono::system_clock::time_point zeroNow() { return {}; }

// Joins one tunnel to both observers: its events go through an EventLog into log_, and its state
// goes through the board to the metrics server. A test calls startObserved first, acts through
// control_, waits for the log to show the result, and only then reads the page, so that it does
// not ask before the tunnel has acted.
class ObservedTunnelTest : public test::TunnelFixture {
 protected:
  // Starts a tunnel with the event log and the metrics page, and waits for its control
  // connection.
  void startObserved(std::string proto, std::string localAddr) {
    // Copied before proto is moved into the configuration; read afterwards it might be empty.
    const std::string kind = proto;
    start(config(std::move(proto), std::move(localAddr)));
    // Attached before the wait for the control connection below, so that the connect event is in
    // the log as well. The sink appends to log_, where each line brings its own line break.
    client_->observeEvents(std::make_shared<EventLog>(
        "web", [this](std::string line) { log_ += line; }, false, zeroNow));
    board_->put(watchTunnel(*client_, "web", kind));
    // Port 0 lets the system pick, so tests can run side by side; the real port is read from
    // url().
    auto started = MetricsServer::start(io_.get_executor(), {"127.0.0.1:0"}, board_);
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(started) << started.error().text();
    metrics_ = *started;
    control_ = controlConnection(0);
    ASSERT_TRUE(control_);
  }

  // The logged lines of `event`, from "event" on, without the tunnel's name that follows it
  // on every line: the time is the fixed clock's, and durations read "ms":_.
  Lines logged(const std::string& event) {
    // Durations change from run to run, so only their form is checked, a number with three
    // decimals, before they are replaced.
    static const std::regex ms(R"("ms":[0-9]+\.[0-9]{3})");
    const std::string start = R"({"time":"1970-01-01T00:00:00.000Z",)";
    const std::string named = R"(,"tunnel":"web")";
    Lines out;
    std::size_t at = 0;
    // Takes only lines that have their line break; a rest without one is left out.
    for (auto end = log_.find('\n'); end != std::string::npos; end = log_.find('\n', at)) {
      std::string line = log_.substr(at, end - at);
      at = end + 1;
      EXPECT_TRUE(line.starts_with(start)) << line;
      line = std::regex_replace(line.substr(start.size()), ms, R"("ms":_)");
      const auto afterEvent = line.find_first_of(",}", line.find(':'));
      EXPECT_EQ(line.substr(afterEvent, named.size()), named) << line;
      // Erased only if it is really the tunnel's field: otherwise the line stays as it is and
      // shows up whole in the failed comparison.
      if (line.substr(afterEvent, named.size()) == named) line.erase(afterEvent, named.size());
      // The quote after the name ends the match, so asking for one event does not bring in another
      // whose name merely begins the same way.
      if (line.starts_with(R"("event":")" + event + "\"")) out.push_back(line);
    }
    return out;
  }
  // Counts from the start of the test, not from the call: to wait for a second event of a kind,
  // pass 2. More than n lines also satisfy it, so tests compare the exact list afterwards.
  bool awaitLogged(const std::string& event, std::size_t n = 1) {
    return runUntil([&] { return logged(event).size() >= n; });
  }

  // Asks the metrics server, naming `host` (empty: its own address) in the Host field.
  http::Response ask(std::string method, std::string target, std::string host = {}) {
    http::Request r;
    r.method = std::move(method);
    r.url = metrics_->url().substr(0, metrics_->url().rfind('/')) + target;  // same listener
    if (!host.empty()) r.headers.push_back({"Host", host});
    r.timeout = 5s;
    // The outer optional tells whether the task has finished, the Result inside whether the
    // request succeeded.
    std::optional<Result<http::Response>> got;
    spawnTask(io_.get_executor(),
              [&]() -> asio::awaitable<void> { got = co_await web_.send(std::move(r)); });
    // The task refers to the locals of this function, so the function must stay in here until the
    // answer has come.
    EXPECT_TRUE(runUntil([&] { return got.has_value(); }));
    // No answer or a failed request gives an empty response, so that the caller's check of the
    // status speaks and nothing empty is opened.
    if (!got || !*got) return {};
    return std::move(**got);
  }
  // The page as a scraper gets it, after promtool has checked it.
  std::string page() {
    http::Response got = ask("GET", "/metrics");
    EXPECT_EQ(got.status, 200);
    // Without promtool the check is passed over and the page is still returned, so these tests run
    // on any machine.
    if (auto verdict = test::promtoolCheck(got.body)) {
      EXPECT_TRUE(verdict->passed) << verdict->output;
    }
    return got.body;
  }
  // The value of the tunnel's `series` on `text`: its labels, the tunnel's first.
  static std::string sample(const std::string& text, std::string series) {
    // The tunnel's label goes in front of those given: x{class="2xx"} becomes
    // x{tunnel="web",class="2xx"}, and a series without labels gets the tunnel's alone.
    const auto brace = series.find('{');
    if (brace == std::string::npos) {
      series += R"({tunnel="web"})";
    } else {
      series.insert(brace + 1, R"(tunnel="web",)");
    }
    // The line break before and the space after pin the match to a full series at the start of a
    // line, so a longer name or a comment line does not match.
    const auto at = text.find("\n" + series + " ");
    // A text that no value can equal, so a missing series is told apart from one that reads 0.
    if (at == std::string::npos) return "(missing)";
    // The 2 skips the line break before the series and the space after it.
    const auto from = at + series.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  }

  // Builds the message by which the fake control server hands the tunnel a visitor's request. The
  // id must differ between requests of one test.
  Message httpRequest(std::string id, std::string method, std::string url,
                      protocol::HeaderMap headers = {}, std::string body = {}) {
    Message m;
    m.Type = msg::kHTTPRequest;
    m.RequestID = std::move(id);
    m.Method = std::move(method);
    m.URL = std::move(url);
    m.Headers = std::move(headers);
    m.Body = std::move(body);
    return m;
  }

  // The lines of the whole test, one after the other; nothing clears it in between.
  std::string log_;
  std::shared_ptr<TunnelBoard> board_ = std::make_shared<TunnelBoard>();
  // Empty until startObserved has run, so ask() and page() must come after it.
  std::shared_ptr<MetricsServer> metrics_;
  std::shared_ptr<FakeControlServer::Connection> control_;
  http::Client web_{io_.get_executor()};
};

TEST_F(ObservedTunnelTest, HTTPExchangesAreLoggedWithoutQueryOrFieldsAndCounted) {
  // /hook gives 200 and a body of 2 bytes, anything else 404 and a body of 12.
  test::LocalHttpServer site([](const test::ReceivedRequest& r) {
    if (r.target.starts_with("/hook")) return test::Reply::text("ok");
    test::Reply missing = test::Reply::text("no such page");
    missing.status = 404;
    return missing;
  });
  startObserved("http", site.address());
  control_->send(httpRequest(
      "r1", "POST", "/hook?token=abc",
      {{"Authorization", {"Bearer s3cr3t-value"}}, {"Cookie", {"session=c00kie-value"}}},
      "hello, hook!"));
  // Each request is logged before the next is sent, which fixes the order of the lines compared
  // below.
  ASSERT_TRUE(awaitLogged("http", 1)) << log_;
  control_->send(httpRequest("r2", "GET", "/missing?q=private"));
  ASSERT_TRUE(awaitLogged("http", 2)) << log_;
  // A method with a space in it is not valid, so the exchange fails without an answer from the
  // site: the line has an error and no status.
  control_->send(httpRequest("r3", "BAD METHOD", "/x?q=private"));
  ASSERT_TRUE(awaitLogged("http", 3)) << log_;

  // The first line's in is the 12 bytes of "hello, hook!", and its out the 2 bytes of "ok"; the
  // second line's out is the 12 bytes of "no such page".
  EXPECT_EQ(
      logged("http"),
      (Lines{
          R"("event":"http","method":"POST","path":"/hook","status":200,"ms":_,"in":12,"out":2})",
          R"("event":"http","method":"GET","path":"/missing","status":404,"ms":_,"in":0,"out":12})",
          R"("event":"http","method":"BAD METHOD","path":"/x","error":"invalid method \"BAD METHOD\"","ms":_,"in":0,"out":0})"}));
  // Looks through the raw log, not the lines picked out by logged(), so that a value that slipped
  // into any other event is found too.
  for (const char* secret : {"abc", "s3cr3t", "c00kie", "private", R"("tok")", "Bearer"}) {
    EXPECT_EQ(log_.find(secret), std::string::npos) << secret << " is in the log:\n" << log_;
  }

  const std::string text = page();
  EXPECT_EQ(sample(text, R"(portwick_http_requests_total{class="2xx"})"), "1");
  EXPECT_EQ(sample(text, R"(portwick_http_requests_total{class="4xx"})"), "1");
  EXPECT_EQ(sample(text, R"(portwick_http_requests_total{class="failed"})"), "1");
  // The failed request is timed like the other two, so the count is 3.
  EXPECT_EQ(sample(text, "portwick_http_request_duration_seconds_count"), "3");
  EXPECT_EQ(sample(text, R"(portwick_forwarded_bytes_total{kind="http",direction="in"})"), "12");
  // 2 bytes from the first answer and 12 from the second; the failed request adds nothing.
  EXPECT_EQ(sample(text, R"(portwick_forwarded_bytes_total{kind="http",direction="out"})"), "14");
  EXPECT_EQ(sample(text, "portwick_control_connected"), "1");

  // The page answers only under an address or localhost at its port, GET and HEAD only.
  const std::string base = metrics_->url().substr(0, metrics_->url().rfind('/'));
  // The system chose the port, and the Host field must carry the right one for the name alone to
  // decide.
  const std::string port = base.substr(base.rfind(':') + 1);
  EXPECT_EQ(ask("GET", "/metrics", "localhost:" + port).status, 200);
  // Refused although the port is right: a foreign name in the Host field is enough.
  EXPECT_EQ(ask("GET", "/metrics", "metrics.example.com:" + port).status, 403);
  EXPECT_EQ(ask("POST", "/metrics").status, 405);
  EXPECT_EQ(ask("GET", "/").status, 404);
  // 405 and not 404: the path exists on this listener and only the method is wrong.
  EXPECT_EQ(ask("POST", "/api/tunnels").status, 405);
}

// The agent API beside the page: every tunnel with its state, /ready that flips once the
// running tunnels are registered, /healthz while the loop runs; the same Host rule.
TEST_F(ObservedTunnelTest, TheAgentAPIShowsEachTunnelAndWhenAllAreReady) {
  // With no reply set the server leaves the registration unanswered. That holds the tunnel in its
  // connecting state until the test sends the answer itself.
  server_.setRegisterReply(nullptr);
  // A stopped tunnel is listed, but /ready must not wait for it: waiting names only web.
  board_->put(stoppedTunnel("dns", "udp", "127.0.0.1:5353"));
  startObserved("http", "127.0.0.1:3000");
  const std::string port = metrics_->url().substr(
      metrics_->url().rfind(':') + 1, metrics_->url().rfind('/') - metrics_->url().rfind(':') - 1);
  http::Response ready = ask("GET", "/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"ready\":false,\"waiting\":[\"web\"]}\n");
  // The board's times come from the real clock, not from zeroNow, so they are masked before
  // comparing.
  const std::regex since(R"("since":"[0-9T:.-]+Z")");
  auto tunnels = [&] {
    return std::regex_replace(ask("GET", "/api/tunnels").body, since, R"("since":_)");
  };
  // Before registration the address is empty and the counters are there as zeros, for the stopped
  // tunnel too.
  EXPECT_EQ(tunnels(),
            R"({"tunnels":[{"name":"dns","kind":"udp","local":"127.0.0.1:5353","address":"",)"
            R"("state":"stopped","since":_,"error":"","counters":{"http_requests":0,"bytes_in":0,)"
            R"("bytes_out":0,"tcp_pairs_open":0,"udp_peers_open":0,"reconnects":0}},)"
            R"({"name":"web","kind":"http","local":"127.0.0.1:3000","address":"",)"
            R"("state":"connecting","since":_,"error":"","counters":{"http_requests":0,)"
            R"("bytes_in":0,"bytes_out":0,"tcp_pairs_open":0,"udp_peers_open":0,)"
            R"("reconnects":0}}]})"
            "\n");

  control_->send(FakeControlServer::registered("http", "t1", 0));
  // The log line shows that the tunnel has taken in the answer; asking /ready sooner could still
  // give 503.
  ASSERT_TRUE(awaitLogged("register")) << log_;
  ready = ask("GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"ready\":true,\"waiting\":[]}\n");
  EXPECT_THAT(tunnels(),
              ::testing::HasSubstr(R"({"name":"web","kind":"http","local":"127.0.0.1:3000",)"
                                   R"("address":"https://t1.tunnel.example.com","state":"up",)"));
  EXPECT_EQ(ask("GET", "/healthz").status, 200);
  // Readiness is not kept once reached: after the loss the state goes back to connecting, with the
  // reason in error, and /ready answers 503 again.
  control_->close();
  ASSERT_TRUE(awaitLogged("lost")) << log_;
  EXPECT_THAT(tunnels(), ::testing::HasSubstr(R"("state":"connecting","since":_,"error":"EOF",)"));
  EXPECT_EQ(ask("GET", "/ready").status, 503);
  // The Host rule and the limit on methods hold for each path of the API, not just for the page.
  for (const char* target : {"/api/tunnels", "/ready", "/healthz"}) {
    EXPECT_EQ(ask("GET", target, "metrics.example.com:" + port).status, 403) << target;
    EXPECT_EQ(ask("DELETE", target).status, 405) << target;
  }
}

TEST_F(ObservedTunnelTest, TCPPairsAreLoggedAndCountedWithTheirBytesWhileTheyRun) {
  test::LocalTCPService local;
  // The first connection to attach is accepted and each later one refused, so c1 becomes a running
  // pair and c2 a rejected one.
  server_.setAttachReply([](const Message&, std::size_t index) {
    return FakeControlServer::AttachAnswer{
        index == 0 ? FakeControlServer::attachReply("attached")
                   : FakeControlServer::attachReply("error", "no such connection")};
  });
  startObserved("tcp", local.address());
  Message open;
  open.Type = msg::kTCPOpen;
  open.ConnID = "c1";
  control_->send(open);
  auto data = dataConnection(0);
  ASSERT_TRUE(data);
  std::shared_ptr<test::LocalTCPService::Connection> service;
  // A wait of 0 ms only looks and returns, because a real wait would hold up the loop that has to
  // make the connection. The assignment keeps the connection once it is there.
  ASSERT_TRUE(runUntil([&] { return (service = local.waitAccepted(0, 0ms)) != nullptr; }));
  data->sendRaw("ping");
  service->send("pong!");
  // Both directions must have arrived before the page is read, or the counts below could still be
  // short: 4 bytes in for "ping" and 5 out for "pong!".
  ASSERT_TRUE(runUntil([&] { return service->waitReceived(4, 0ms) && data->waitPayload(5, 0ms); }));

  // Counted as the bytes pass, not when the pair ends.
  std::string text = page();
  EXPECT_EQ(sample(text, R"(portwick_forwarded_bytes_total{kind="tcp",direction="in"})"), "4");
  EXPECT_EQ(sample(text, R"(portwick_forwarded_bytes_total{kind="tcp",direction="out"})"), "5");
  EXPECT_EQ(sample(text, "portwick_tcp_pairs_open"), "1");

  // The far side closes first, the service must see that end, and only then does it close its own
  // side. After both, the pair is over and tcp_end is logged.
  data->close();
  ASSERT_TRUE(runUntil([&] { return service->ended(); }));
  service->close();
  ASSERT_TRUE(awaitLogged("tcp_end")) << log_;
  // The same message with a new id. Its attach is the second one, which the server answers with an
  // error.
  open.ConnID = "c2";
  control_->send(open);
  ASSERT_TRUE(awaitLogged("tcp_reject")) << log_;

  // The opening is logged when the request arrives, before the attach is decided, so the rejected
  // c2 appears here too but not under tcp_attach.
  EXPECT_EQ(logged("tcp_open"),
            (Lines{R"("event":"tcp_open","conn":"c1"})", R"("event":"tcp_open","conn":"c2"})"}));
  EXPECT_EQ(logged("tcp_attach"), Lines{R"("event":"tcp_attach","conn":"c1","ms":_})"});
  EXPECT_EQ(logged("tcp_end"), Lines{R"("event":"tcp_end","conn":"c1","ms":_,"in":4,"out":5})"});
  EXPECT_EQ(logged("tcp_reject"),
            Lines{R"("event":"tcp_reject","conn":"c2","error":"no such connection"})"});
  text = page();
  // The number of open pairs goes back to 0, while the totals after it keep what has happened.
  EXPECT_EQ(sample(text, "portwick_tcp_pairs_open"), "0");
  EXPECT_EQ(sample(text, "portwick_tcp_pairs_attached_total"), "1");
  EXPECT_EQ(sample(text, "portwick_tcp_rejected_total"), "1");
}

TEST_F(ObservedTunnelTest, UDPPeersAndTheSessionsLossAndReconnection) {
  test::LocalUDPService local(/*echo=*/true);
  // Set before the tunnel starts, so that the peer ends as idle soon after its one datagram and
  // the test need not wait long.
  timings.udpIdle = 50ms;
  startObserved("udp", local.address());
  Message datagram;
  datagram.Type = msg::kUDPData;
  datagram.ConnID = "p1";
  datagram.Data = "ping";
  control_->send(datagram);
  // The echo must be back before the peer's end is awaited, as the expected line counts one
  // datagram and 4 bytes each way.
  ASSERT_TRUE(messageOn(*control_, 1)) << "no echo";
  ASSERT_TRUE(awaitLogged("udp_end")) << log_;
  EXPECT_EQ(logged("udp_open"), Lines{R"("event":"udp_open","conn":"p1"})"});
  EXPECT_EQ(logged("udp_end"), Lines{R"("event":"udp_end","conn":"p1","reason":"idle","ms":_,)"
                                     R"("in":4,"out":4,"datagrams_in":1,"datagrams_out":1})"});

  // Losing the control connection makes the tunnel connect and register anew, which gives the
  // second line of each of those events.
  control_->close();
  ASSERT_TRUE(awaitLogged("register", 2)) << log_;
  // The second registration was given another port: the line says it changed.
  auto registration = [&](int n, bool first) {
    // For n = 0 the line has id t0, port 30000 and first true; for n = 1 it has t1, port 30001,
    // first false and changed.
    return R"("event":"register","proto":"udp","id":"t)" + std::to_string(n) +
           R"(","address":"edge.example.com:)" + std::to_string(30000 + n) + R"(","local":")" +
           local.address() + R"(","first":)" + (first ? "true}" : R"(false,"changed":true})");
  };
  EXPECT_EQ(logged("register"), (Lines{registration(0, true), registration(1, false)}));
  const std::string connect = R"("event":"connect","server":")" + server_.address() + "\"}";
  EXPECT_EQ(logged("connect"), (Lines{connect, connect}));
  // A single attempt was enough, so there is one line and its count starts at 1.
  EXPECT_EQ(logged("reconnect"), Lines{R"("event":"reconnect","delay_ms":20,"attempt":1})"});
  const Lines lost = logged("lost");
  ASSERT_EQ(lost.size(), 1u);
  // The words of the error are left open, and only the fields around them are checked; a loss
  // after a working session also says how long it lasted.
  EXPECT_TRUE(lost[0].starts_with(R"("event":"lost","error":")")) << lost[0];
  EXPECT_TRUE(lost[0].ends_with(R"(","ms":_})")) << lost[0];

  const std::string text = page();
  EXPECT_EQ(sample(text, R"(portwick_udp_datagrams_total{direction="in"})"), "1");
  EXPECT_EQ(sample(text, R"(portwick_udp_datagrams_total{direction="out"})"), "1");
  EXPECT_EQ(sample(text, R"(portwick_forwarded_bytes_total{kind="udp",direction="out"})"), "4");
  // The peer is no longer open but stays counted among those seen.
  EXPECT_EQ(sample(text, "portwick_udp_peers_open"), "0");
  EXPECT_EQ(sample(text, "portwick_udp_peers_seen_total"), "1");
  EXPECT_EQ(sample(text, "portwick_reconnects_total"), "1");
  // Connected again, with the one reconnection still counted.
  EXPECT_EQ(sample(text, "portwick_control_connected"), "1");
}

}  // namespace
}  // namespace portwick::observe
