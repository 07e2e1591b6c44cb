// portwick and portwick-devserver, both as built, together on loopback.
#include "support/edge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <thread>

#include "support/local_http_server.hpp"
#include "support/local_services.hpp"
#include "support/promtool.hpp"
#include "tunnel/http_forward.hpp"

namespace portwick {
namespace {

using namespace std::chrono_literals;
using test::ClientHome;
using test::Edge;

// Drives real client processes against a real development server and plays both ends around them:
// the visitor at the public address and the local service behind the tunnel. A test usually starts
// an Edge and a ClientHome, launches a client, waits for its banner to learn the public address,
// and sends traffic there. It then compares what the visitor got, what the service received, and
// what the client and edge printed or logged. The processes run on their own time, so output is
// waited for before it is read; a fixed string found too early could be half a line.
TEST(EdgeTest, EachKindOfTunnelRegistersAndShowsItsPublicAddress) {
  Edge edge;
  ClientHome home;
  // Nothing listens at the local port (a user's own service may be at 8000 or 25565).
  const test::RefusingPort nothing;
  const std::string port = std::to_string(nothing.port());
  const struct {
    std::vector<std::string> args;
    std::string banner;  // the line before the address
    std::string tail;    // what the banner shows after it
  } cases[] = {
      {{"http", port},
       "Tunnel active:\n  http://127.0.0.1:",
       " -> http://127.0.0.1:" + port + "\n"},
      {{"tcp", port}, "TCP tunnel active:\n  127.0.0.1:", " -> 127.0.0.1:" + port + "\n"},
      {{"udp", port}, "UDP tunnel active:\n  127.0.0.1:", " -> 127.0.0.1:" + port + "\n"},
      {{"minecraft", port},
       "TCP tunnel active:\n  127.0.0.1:",
       "  Minecraft SRV auto-config failed: this development server publishes no DNS records"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // No login has been done in this home, so the server and token have to come with the
    // arguments.
    args.insert(args.end(), {"--server", edge.controlAddr(), "--token", "dev"});
    auto client = home.start(args);
    // Both pieces must be there before the address is read, as the output may arrive in parts. The
    // minecraft row's second piece is a later line, not the rest of the address line.
    ASSERT_TRUE(client->waitOutput(
        [&](const std::string& out, const std::string&) {
          return out.find(c.banner) != std::string::npos && out.find(c.tail) != std::string::npos;
        },
        10s))
        << c.args[0] << ":\n"
        << client->out() << client->err() << edge.log();
    // The minecraft kind has no name of its own at the edge; it counts as tcp there, just as its
    // banner says.
    EXPECT_TRUE(
        edge.waitLog("registered " + std::string(c.args[0] == "minecraft" ? "tcp" : c.args[0])));
    const std::string address = test::addressAfter(client->out(), "active:\n");
    if (c.args[0] == "http") {
      // Nothing listens at the local port: the visitor gets 502 with the client's reason.
      std::string error;
      auto reply = test::visit("GET", address + "/", {}, &error);
      ASSERT_TRUE(reply) << error;
      EXPECT_EQ(reply->status, 502u) << reply->body;
      EXPECT_FALSE(reply->body.empty());
    } else if (c.args[0] == "tcp") {
      // The client refuses the connection: the visitor's stream ends without a byte.
      const auto port =
          static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
      // The last argument is the number of bytes to wait for. One is enough here, since a single
      // byte coming back would already be wrong.
      EXPECT_EQ(test::tcpRoundTrip(port, "hello", 1), "");
      EXPECT_TRUE(edge.waitLog("rejected by the client"));
    }
  }
}

// The tunnel's output once the banner is there, or "" after the time limit.
std::string awaitBanner(test::Process& client, const std::string& marker) {
  // The marker ends with a newline, so the second search looks for the end of the address line.
  // "TCP tunnel active:\n" is 19 characters long; found at 0, it makes the search start at 19.
  // Without this a half-written address could be returned. The wait's own result is dropped, so
  // callers have to check the string they get.
  client.waitOutput([&](const std::string& out, const std::string&) {
    return out.find(marker) != std::string::npos &&
           out.find('\n', out.find(marker) + marker.size()) != std::string::npos;
  });
  return test::addressAfter(client.out(), marker);
}

TEST(EdgeTest, HTTPPageUploadAndDownloadThroughTheTunnel) {
  Edge edge;
  ClientHome home;
  // 10 << 20 is 10485760, the byte count that the edge's log line at the end of the test spells
  // out.
  const std::size_t big = std::size_t{10} << 20;
  test::LocalHttpServer site([&](const test::ReceivedRequest& r) {
    if (r.target == "/download") {
      test::Reply reply;
      // Only the size is given; the bytes sent are those of patternBody(big), which the visitor's
      // copy is compared with below.
      reply.generatedBody = big;
      return reply;
    }
    // The site answers with the size it received, so the visitor's reply already tells whether the
    // upload came through whole.
    if (r.target == "/upload") return test::Reply::text(std::to_string(r.body.size()));
    auto reply = test::Reply::text("<h1>Hello through the tunnel</h1>");
    reply.headers = {{"Content-Type", "text/html"}};
    return reply;
  });
  auto client = home.start(
      {"http", std::to_string(site.port()), "--server", edge.controlAddr(), "--token", "dev"});
  const std::string url = awaitBanner(*client, "Tunnel active:\n");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << client->out() << edge.log();

  std::string error;
  auto page = test::visit("GET", url + "/page?x=1", {}, &error);
  ASSERT_TRUE(page) << error;
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->body, "<h1>Hello through the tunnel</h1>");
  EXPECT_EQ(page->headers["Content-Type"], "text/html");
  // Requests are numbered from 0 in the order they arrive: the page is 0 and the upload 1. A
  // further visit before these lines would shift the numbers.
  auto seen = site.waitRequest(0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->target, "/page?x=1");

  const std::string upload = test::patternBody(big, 7);
  auto stored = test::visit("POST", url + "/upload", upload, &error);
  ASSERT_TRUE(stored) << error;
  EXPECT_EQ(stored->status, 200u) << stored->body.substr(0, 200);
  EXPECT_EQ(stored->body, std::to_string(big));
  auto received = site.waitRequest(1);
  ASSERT_TRUE(received);
  // The comparison is wrapped in EXPECT_TRUE because EXPECT_EQ would print both ten-megabyte
  // strings on a mismatch.
  EXPECT_TRUE(received->body == upload) << "the upload arrives byte for byte";

  auto download = test::visit("GET", url + "/download", {}, &error);
  ASSERT_TRUE(download) << error;
  EXPECT_EQ(download->status, 200u);
  EXPECT_EQ(download->body.size(), big);
  EXPECT_TRUE(download->body == test::patternBody(big)) << "the download arrives byte for byte";
  EXPECT_TRUE(edge.waitLog("GET /download -> 200 (10485760 bytes"));
}

// PORTWICK_INSPECT starts the local inspector beside an HTTP tunnel: one more line on
// standard error, and the exchanges that went through the tunnel on its API; a replay
// reaches the local service, not the edge.
TEST(EdgeTest, InspectorListsWhatWentThroughTheTunnel) {
  Edge edge;
  ClientHome home;
  test::LocalHttpServer site(
      [](const test::ReceivedRequest&) { return test::Reply::text("seen"); });
  auto env = home.env();
  // Port 0 lets the system choose a free port, so the real one has to be read from what the client
  // prints.
  env["PORTWICK_INSPECT"] = "127.0.0.1:0";
  test::Process client({test::binaryPath("portwick"), "http", std::to_string(site.port()),
                        "--server", edge.controlAddr(), "--token", "dev"},
                       env);
  const std::string url = awaitBanner(client, "Tunnel active:\n");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << client.out() << client.err();
  // This line is read without a wait of its own, so the client has to print it before the banner
  // that was just awaited.
  const std::string opened = test::addressAfter(client.err(), "portwick inspector: ");
  ASSERT_TRUE(opened.starts_with("http://127.0.0.1:")) << client.err();
  // Comparing all of standard error shows that the inspector adds this one line and nothing else.
  EXPECT_EQ(client.err(), "portwick inspector: " + opened + "\n");
  const auto keyAt = opened.find("/?key=");
  ASSERT_NE(keyAt, std::string::npos) << opened;
  const std::string inspector = opened.substr(0, keyAt);
  const std::string key = opened.substr(keyAt + 6);

  std::string error;
  auto visited = test::visit("POST", url + "/hook?n=1", "{\"event\":\"push\"}", &error);
  ASSERT_TRUE(visited) << error;
  EXPECT_EQ(visited->body, "seen");
  auto refused = test::visit("GET", inspector + "/api/requests", {}, &error);
  ASSERT_TRUE(refused) << error;
  EXPECT_EQ(refused->status, 401u) << "nothing without the key";
  auto list = test::visit("GET", inspector + "/api/requests?key=" + key, {}, &error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(list->status, 200u);
  // This pins the order of the fields as well as their values; the empty error belongs to an
  // exchange that succeeded.
  EXPECT_NE(list->body.find(R"("method":"POST","url":"/hook?n=1","status":200,"error":"")"),
            std::string::npos)
      << list->body;
  // The first exchange has the id 1, and the replay below names the same one.
  auto one = test::visit("GET", inspector + "/api/requests/1?key=" + key, {}, &error);
  ASSERT_TRUE(one) << error;
  // The request body is itself JSON, so its quotes are escaped inside the reply. The raw string
  // shows the backslashes as they are sent.
  EXPECT_NE(one->body.find(R"("text":"{\"event\":\"push\"}")"), std::string::npos) << one->body;

  // The printed address gives the browser a cookie that opens the page.
  auto first = test::visit("GET", opened, {}, &error);
  ASSERT_TRUE(first) << error;
  // The redirect is not followed by visit(), which is what lets the test see the status and take
  // the cookie from this reply.
  EXPECT_EQ(first->status, 303u);
  // Only the part before the first semicolon goes back in a Cookie header; what follows it are
  // attributes meant for the browser. With no semicolon the whole value is kept.
  const std::string cookie =
      first->headers["Set-Cookie"].substr(0, first->headers["Set-Cookie"].find(';'));
  auto page = test::visit("GET", inspector + "/", {}, &error, 30s, {{"Cookie", cookie}});
  ASSERT_TRUE(page) << error;
  EXPECT_EQ(page->status, 200u);
  // The search starts at "inspector-token" so that another content attribute earlier in the page
  // is not taken. The 9 is the length of content=" and leads to the first character of the token,
  // which then runs to the next quote.
  const auto at = page->body.find("content=\"", page->body.find("inspector-token")) + 9;
  const std::string token = page->body.substr(at, page->body.find('"', at) - at);
  // The replay is sent with two proofs: the cookie from the printed address and the token read out
  // of the page.
  auto replayed = test::visit("POST", inspector + "/api/replay?id=1&token=" + token, {}, &error,
                              30s, {{"Cookie", cookie}});
  ASSERT_TRUE(replayed) << error;
  EXPECT_EQ(replayed->status, 202u) << replayed->body;
  // Status 202 says the replay was accepted, not that it is done, so the site is given time to
  // receive its second request.
  auto again = site.waitRequest(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"event\":\"push\"}");
  EXPECT_TRUE(edge.waitLog("POST /hook?n=1"));
  // First and last match at the same place mean exactly one line. The wait above comes first
  // because two failed searches would compare equal as well.
  EXPECT_EQ(edge.log().find("POST /hook?n=1"), edge.log().rfind("POST /hook?n=1"))
      << "the replay does not go through the edge";
}

// The lines of `text` that hold `needle`.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  // Only lines closed by a newline are returned, so one that is still being written does not
  // count: "a\nb" holds just the line "a". An empty needle matches each complete line, which a
  // test below uses to count them.
  std::vector<std::string> out;
  std::size_t at = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
    if (text.substr(at, end - at).find(needle) != std::string::npos) {
      out.push_back(text.substr(at, end - at));
    }
    // This has to be set before the loop's next search, which starts from it; otherwise the same
    // newline would be found again.
    at = end + 1;
  }
  return out;
}

// PORTWICK_LOG and PORTWICK_METRICS beside an HTTP tunnel: the terminal shows what it
// always shows (and the page's address), the log file (0600) one line per exchange without
// the query or any header field, and the page, as promtool reads it, counts what the
// visitors sent.
TEST(EdgeTest, EventLogAndMetricsOfAnHTTPTunnel) {
  Edge edge;
  ClientHome home;
  // The two replies are 2 and 6 bytes long, which gives the 8 outgoing bytes expected from the
  // metrics page below.
  test::LocalHttpServer site([](const test::ReceivedRequest& r) {
    return test::Reply::text(r.target.starts_with("/hook") ? "ok" : "a page");
  });
  const std::string logFile = home.path() + "/portwick.log";
  auto env = home.env();
  env["PORTWICK_LOG"] = "json:" + logFile;
  env["PORTWICK_METRICS"] = "127.0.0.1:0";
  test::Process client({test::binaryPath("portwick"), "http", std::to_string(site.port()),
                        "--server", edge.controlAddr(), "--token", "dev"},
                       env);
  const std::string url = awaitBanner(client, "Tunnel active:\n");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << client.out() << client.err();
  // Standard output is compared whole, so neither the log nor the metrics page may add a line to
  // it.
  EXPECT_EQ(client.out(), "Tunnel active:\n  " + url +
                              " -> http://127.0.0.1:" + std::to_string(site.port()) + "\n");
  const std::string metrics = test::addressAfter(client.err(), "portwick metrics: ");
  EXPECT_EQ(client.err(), "portwick metrics: " + metrics + "\n");

  std::string error;
  // The body "hello, hook!" is 12 bytes, the figure that both the log line and the metrics must
  // show. The query and the two header fields carry words that are searched for in the log later.
  auto hook = test::visit("POST", url + "/hook?token=query-secret", "hello, hook!", &error, 30s,
                          {{"Authorization", "Bearer s3cr3t-value"}, {"Cookie", "id=c00kie"}});
  ASSERT_TRUE(hook) << error;
  EXPECT_EQ(hook->body, "ok");
  auto page = test::visit("GET", url + "/page?q=private", {}, &error);
  ASSERT_TRUE(page) << error;
  std::string log;
  // Another process writes the log, so a visitor can have its reply before the line is there. The
  // loop tries up to 1000 times with 10 ms between, about ten seconds, and counts complete lines
  // only.
  for (int i = 0; i < 1000 && linesWith(log, R"("event":"http")").size() < 2; ++i) {
    usleep(10000);
    log = test::readFile(logFile);
  }
  const auto http = linesWith(log, R"("event":"http")");
  // This has to be fatal, because the lines that follow index both entries.
  ASSERT_EQ(http.size(), 2u) << log;
  // The match stops right before the duration, which differs from run to run; the fields after it
  // are checked separately at the end of the line.
  EXPECT_NE(http[0].find(R"(,"event":"http","method":"POST","path":"/hook","status":200,"ms":)"),
            std::string::npos)
      << http[0];
  EXPECT_TRUE(http[0].ends_with(R"(,"in":12,"out":2})")) << http[0];
  EXPECT_NE(http[1].find(R"("method":"GET","path":"/page","status":200,)"), std::string::npos)
      << http[1];
  EXPECT_EQ(linesWith(log, R"("event":"connect","server":")" + edge.controlAddr() + "\"}").size(),
            1u)
      << log;
  EXPECT_EQ(linesWith(log, R"("event":"register","proto":"http",)").size(), 1u) << log;
  EXPECT_EQ(linesWith(log, R"(,"address":")" + url + R"(",)").size(), 1u) << log;
  // "dev" is the token this client was started with, so it must stay out of the log like what the
  // visitors sent.
  for (const char* secret : {"query-secret", "s3cr3t", "c00kie", "private", "dev"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log:\n" << log;
  }
  struct stat st {};
  ASSERT_EQ(stat(logFile.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode carries too. 0600
  // means reading and writing for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto scraped = test::visit("GET", metrics, {}, &error);
  ASSERT_TRUE(scraped) << error;
  EXPECT_EQ(scraped->status, 200u);
  EXPECT_EQ(scraped->headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
  // The values follow from the two visits: 12 bytes in from the POST and none from the GET, and 2
  // + 6 = 8 bytes out.
  for (const char* line : {
           R"(portwick_build_info{version="dev"} 1)",
           R"(portwick_http_requests_total{class="2xx"} 2)",
           R"(portwick_http_request_duration_seconds_count 2)",
           R"(portwick_forwarded_bytes_total{kind="http",direction="in"} 12)",
           R"(portwick_forwarded_bytes_total{kind="http",direction="out"} 8)",
           R"(portwick_control_connected 1)",
       }) {
    // The newline on either side makes this a whole-line match; without the one at the end, a
    // count of 20 would pass for 2.
    EXPECT_NE(scraped->body.find(std::string("\n") + line + "\n"), std::string::npos)
        << line << "\n"
        << scraped->body;
  }
  // Without promtool the test ends as skipped, but the expectations above have run by then and a
  // failure among them still counts. That is why this step stands last.
  auto verdict = test::promtoolCheck(scraped->body);
  if (!verdict) GTEST_SKIP() << test::kNoPromtool;
  EXPECT_TRUE(verdict->passed) << verdict->output;
}

// PORTWICK_LOG=json writes to standard error: a TCP tunnel's pair from open to end there,
// and its standard output as it always is.
TEST(EdgeTest, EventLogOnStandardErrorOfATCPTunnel) {
  Edge edge;
  ClientHome home;
  test::EchoService echo;
  auto env = home.env();
  // No path follows "json" here, unlike in the test before, so the log goes to standard error.
  env["PORTWICK_LOG"] = "json";
  test::Process client({test::binaryPath("portwick"), "tcp", std::to_string(echo.tcpPort()),
                        "--server", edge.controlAddr(), "--token", "dev"},
                       env);
  const std::string address = awaitBanner(client, "TCP tunnel active:\n");
  ASSERT_FALSE(address.empty()) << client.out() << client.err() << edge.log();
  EXPECT_EQ(client.out(), "TCP tunnel active:\n  " + address +
                              " -> 127.0.0.1:" + std::to_string(echo.tcpPort()) + "\n");
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  EXPECT_EQ(test::tcpRoundTrip(port, "hello", 5), "hello");
  // The end of the pair is logged after the visitor has its echo, so the finished round trip alone
  // does not mean that the line is there.
  ASSERT_TRUE(client.waitOutput([](const std::string&, const std::string& err) {
    return err.find(R"("event":"tcp_end")") != std::string::npos;
  })) << client.err();
  // One copy is taken so that the checks below look at the same text.
  const std::string err = client.err();
  for (const char* event : {"connect", "register", "tcp_open", "tcp_attach", "tcp_end"}) {
    // The closing quote keeps a name from matching a longer one, and a size of 1 rules out a
    // repeated event as well as a missing one.
    EXPECT_EQ(linesWith(err, std::string(R"(,"event":")") + event + "\"").size(), 1u)
        << event << ":\n"
        << err;
  }
  // "hello" went to the service and came back, so the pair counts five bytes in each direction.
  EXPECT_TRUE(linesWith(err, R"("event":"tcp_end")")[0].ends_with(R"(,"in":5,"out":5})")) << err;
  // The left side counts lines that hold the log's opening field, the right side the complete
  // lines; equal numbers leave no room for other output.
  EXPECT_EQ(linesWith(err, R"({"time":")").size(), linesWith(err, "").size())
      << "every line on standard error is the log's:\n"
      << err;
}

// PORTWICK_LOG_QUERY=1 keeps the query string in an exchange's logged path.
TEST(EdgeTest, EventLogKeepsTheQueryWhenAsked) {
  Edge edge;
  ClientHome home;
  test::LocalHttpServer site([](const test::ReceivedRequest&) { return test::Reply::text("ok"); });
  auto env = home.env();
  env["PORTWICK_LOG"] = "json";
  // Without this variable the path is cut at the question mark: in the metrics test
  // "/hook?token=query-secret" is logged as "/hook".
  env["PORTWICK_LOG_QUERY"] = "1";
  test::Process client({test::binaryPath("portwick"), "http", std::to_string(site.port()),
                        "--server", edge.controlAddr(), "--token", "dev"},
                       env);
  // The banner is looked for on standard output only, so log lines on standard error cannot get in
  // its way.
  const std::string url = awaitBanner(client, "Tunnel active:\n");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << client.out() << client.err();
  std::string error;
  ASSERT_TRUE(test::visit("GET", url + "/page?q=kept", {}, &error)) << error;
  ASSERT_TRUE(client.waitOutput([](const std::string&, const std::string& err) {
    return err.find(R"("event":"http")") != std::string::npos;
  })) << client.err();
  EXPECT_NE(client.err().find(R"("path":"/page?q=kept")"), std::string::npos) << client.err();
}

// The largest reply the client forwards fits in one control message that the server
// accepts; one byte more becomes the failure reply for that visitor alone, and the tunnel
// carries on.
TEST(EdgeTest, TheLargestReplyGetsThroughAndALargerOneFailsAlone) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "a 256 MiB reply through three instrumented processes outlasts the test's limit";
#endif
  Edge edge;
  ClientHome home;
  test::LocalHttpServer site([&](const test::ReceivedRequest& r) {
    test::Reply reply = test::Reply::text("small");
    // The comma joins two assignments into one statement under the if. The text "small" has to be
    // cleared, since these replies are to consist of the generated bytes alone. The size comes
    // from the client's own constant, so the test moves along when the limit does.
    if (r.target == "/largest") reply.body.clear(), reply.generatedBody = tunnel::kMaxForwardedBody;
    if (r.target == "/larger")
      reply.body.clear(), reply.generatedBody = tunnel::kMaxForwardedBody + 1;
    return reply;
  });
  auto client = home.start(
      {"http", std::to_string(site.port()), "--server", edge.controlAddr(), "--token", "dev"});
  const std::string url = awaitBanner(*client, "Tunnel active:\n");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << client->out() << edge.log();

  std::string error;
  // A reply of this size crosses several processes, so it gets 120 seconds in place of the default
  // limit.
  auto largest = test::visit("GET", url + "/largest", {}, &error, 120s);
  ASSERT_TRUE(largest) << error;
  EXPECT_EQ(largest->status, 200u);
  EXPECT_EQ(largest->body.size(), tunnel::kMaxForwardedBody);
  EXPECT_TRUE(largest->body == test::patternBody(tunnel::kMaxForwardedBody));
  // The body of the first reply is let go here, before the next large request is made.
  largest.reset();

  auto larger = test::visit("GET", url + "/larger", {}, &error, 120s);
  ASSERT_TRUE(larger) << error;
  EXPECT_EQ(larger->status, 502u);
  // The same client has to serve this visit after the failed one, which shows that the failure
  // stayed with its own visitor.
  auto small = test::visit("GET", url + "/small", {}, &error);
  ASSERT_TRUE(small) << error;
  EXPECT_EQ(small->body, "small");
  // The client prints the loss of its control connection on standard output, so this would reveal
  // a tunnel that broke and came back between the visits.
  EXPECT_EQ(client->out().find("control connection lost"), std::string::npos) << client->out();
}

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(EdgeTest, TCPAndUDPEchoThroughTheTunnel) {
  Edge edge;
  ClientHome home;
  test::EchoService echo;
  // Two clients share one edge and one home, so both tunnels are up at the same time.
  auto tcp = home.start(
      {"tcp", std::to_string(echo.tcpPort()), "--server", edge.controlAddr(), "--token", "dev"});
  auto udp = home.start(
      {"udp", std::to_string(echo.udpPort()), "--server", edge.controlAddr(), "--token", "dev"});
  const std::string tcpAddress = awaitBanner(*tcp, "TCP tunnel active:\n");
  const std::string udpAddress = awaitBanner(*udp, "UDP tunnel active:\n");
  ASSERT_FALSE(tcpAddress.empty()) << tcp->out() << edge.log();
  ASSERT_FALSE(udpAddress.empty()) << udp->out() << edge.log();

  // A few MiB, sent while the echo comes back, checked byte for byte; twice at once.
  const std::string bytes = test::patternBody(std::size_t{3} << 20, 11);
  std::string second;
  // The second connection runs in a thread of its own while the first runs here. The thread only
  // fills `second`, which is read after the join; the expectations stay on the test's main thread.
  std::thread other([&] { second = test::tcpRoundTrip(portOf(tcpAddress), bytes, bytes.size()); });
  const std::string first = test::tcpRoundTrip(portOf(tcpAddress), bytes, bytes.size());
  other.join();
  EXPECT_EQ(first.size(), bytes.size());
  EXPECT_TRUE(first == bytes) << "the echo comes back byte for byte";
  EXPECT_TRUE(second == bytes) << "and so does a second connection's";

  // The second datagram, at 60000 bytes, is close to the 65507 that UDP over IPv4 can carry, and
  // it has to come back as one piece.
  for (const std::string& datagram : {std::string("ping"), test::patternBody(60000)}) {
    auto back = test::udpRoundTrip(portOf(udpAddress), datagram);
    ASSERT_TRUE(back) << "no echo of a " << datagram.size() << "-byte datagram\n"
                      << udp->out() << edge.log();
    EXPECT_TRUE(*back == datagram);
  }
}

// Whether this machine has an IPv6 loopback address to listen on.
bool hasIPv6Loopback() {
  // Binding is the real test: open() can succeed on a machine whose loopback interface has no ::1.
  // Port 0 avoids a clash with a running service, and the socket is closed again when the function
  // returns.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(boost::asio::ip::tcp::v6(), ec);
  // The bind is tried only after a good open, so that the first error is the one that decides.
  if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

// `--host ::1`: each kind of tunnel reaches a local service on the IPv6 loopback address.
TEST(EdgeTest, EachKindReachesALocalServiceOnIPv6Loopback) {
  // The skip comes before any process is started, since the site and the echo service below would
  // have to listen on ::1.
  if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  Edge edge;
  ClientHome home;
  test::LocalHttpServer::Options v6;
  v6.host = "::1";
  test::LocalHttpServer site([](const test::ReceivedRequest&) { return test::Reply::text("six"); },
                             v6);
  test::EchoService echo("::1");
  auto http = home.start({"http", std::to_string(site.port()), "--host", "::1", "--server",
                          edge.controlAddr(), "--token", "dev"});
  auto tcp = home.start({"tcp", std::to_string(echo.tcpPort()), "--host", "::1", "--server",
                         edge.controlAddr(), "--token", "dev"});
  auto udp = home.start({"udp", std::to_string(echo.udpPort()), "--host", "::1", "--server",
                         edge.controlAddr(), "--token", "dev"});
  const std::string url = awaitBanner(*http, "Tunnel active:\n");
  const std::string tcpAddress = awaitBanner(*tcp, "TCP tunnel active:\n");
  const std::string udpAddress = awaitBanner(*udp, "UDP tunnel active:\n");
  // The address stands in brackets before its port, because the colons of ::1 could not be told
  // from the one that separates the port.
  EXPECT_NE(http->out().find(" -> http://[::1]:" + std::to_string(site.port()) + "\n"),
            std::string::npos)
      << http->out();
  EXPECT_NE(tcp->out().find(" -> [::1]:" + std::to_string(echo.tcpPort()) + "\n"),
            std::string::npos)
      << tcp->out();

  std::string error;
  auto page = test::visit("GET", url + "/", {}, &error);
  ASSERT_TRUE(page) << error;
  EXPECT_EQ(page->status, 200u) << page->body;
  EXPECT_EQ(page->body, "six");
  // The visitor still goes through the tunnel's public port; only the client's side of the way
  // uses IPv6.
  EXPECT_EQ(test::tcpRoundTrip(portOf(tcpAddress), "hello", 5), "hello");
  auto back = test::udpRoundTrip(portOf(udpAddress), "ping");
  ASSERT_TRUE(back) << udp->out() << edge.log();
  EXPECT_EQ(*back, "ping");
}

TEST(EdgeTest, WrongTokenIsRefusedAndRetried) {
  Edge edge;
  ClientHome home;
  auto client = home.start({"tcp", "25565", "--server", edge.controlAddr(), "--token", "nope"});
  // The client reports the refusal in the same words as a lost connection, with the server's
  // reason at the end of the line.
  EXPECT_TRUE(client->waitOutput([](const std::string& out, const std::string&) {
    return out.find("control connection lost: invalid token\n") != std::string::npos;
  })) << client->out();
  EXPECT_TRUE(edge.waitLog("register refused: invalid token"));
  // This follows the two waits, so the refusal has already been seen when the output is searched
  // for a banner.
  EXPECT_EQ(client->out().find("active"), std::string::npos);
}

// The client comes back after the server restarts, with the same tunnel and public port;
// the banner is not printed again.
TEST(EdgeTest, ClientGetsItsTunnelBackAfterTheServerRestarts) {
  Edge edge;
  ClientHome home;
  auto client = home.start({"tcp", "25565", "--server", edge.controlAddr(), "--token", "dev"});
  // The text awaited ends the address line, so the address read from it below is complete.
  ASSERT_TRUE(client->waitOutput([](const std::string& out, const std::string&) {
    return out.find(" -> 127.0.0.1:25565\n") != std::string::npos;
  })) << client->out()
      << edge.log();
  const std::string address = test::addressAfter(client->out(), "TCP tunnel active:\n");
  ASSERT_FALSE(address.empty()) << client->out();
  ASSERT_TRUE(edge.waitLog("registered tcp " + address));

  // The client is left running and untouched; it has to notice the loss by itself.
  EXPECT_EQ(edge.restart(), 0);
  ASSERT_TRUE(client->waitOutput([](const std::string& out, const std::string&) {
    return out.find("control connection lost: ") != std::string::npos;
  })) << client->out();
  // The reconnection comes 2 seconds after the loss.
  EXPECT_TRUE(edge.waitLog("registered tcp " + address, 10s)) << edge.log();
  // The server writes these words when the port a tunnel had is in use, as the next test brings
  // about. Here the port is free again, so they must not appear.
  EXPECT_EQ(edge.log().find("which is taken"), std::string::npos) << edge.log();
  const std::string out = client->out();
  // Equal first and last positions mean that the banner stands there once; it is known to be
  // present from the start of the test.
  EXPECT_EQ(out.find("TCP tunnel active:"), out.rfind("TCP tunnel active:"))
      << "the banner is printed once:\n"
      << out;
}

// When the server restarts with the tunnel's port taken, it grants another: the client
// says so in one line, and in its event log, and the new address is the one that works.
TEST(EdgeTest, ANewPublicAddressAfterARestartIsShown) {
  Edge edge;
  ClientHome home;
  test::EchoService echo;
  auto env = home.env();
  env["PORTWICK_LOG"] = "json";
  test::Process client({test::binaryPath("portwick"), "tcp", std::to_string(echo.tcpPort()),
                        "--server", edge.controlAddr(), "--token", "dev"},
                       env);
  const std::string old = awaitBanner(client, "TCP tunnel active:\n");
  ASSERT_FALSE(old.empty()) << client.out() << client.err() << edge.log();
  const auto oldPort = static_cast<std::uint16_t>(std::stoi(old.substr(old.rfind(':') + 1)));

  // The io_context is declared before the acceptor because it must outlive it. The acceptor lives
  // to the end of the test and so keeps the old port occupied.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io);
  // The function given to restart() binds the old port, so it must run after the old server has
  // let go of it and before the new one asks for it. If the port were still held, the acceptor's
  // constructor would throw.
  EXPECT_EQ(edge.restart([&] {
    taken =
        boost::asio::ip::tcp::acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), oldPort});
  }),
            0);
  // Waiting for the final newline as well makes sure that the new address has been printed in
  // full.
  ASSERT_TRUE(client.waitOutput([](const std::string& out, const std::string&) {
    return out.find("Tunnel address changed: ") != std::string::npos && out.ends_with("\n");
  })) << client.out()
      << edge.log();
  const std::string now = test::addressAfter(client.out(), "Tunnel address changed: ");
  EXPECT_NE(now, old);
  EXPECT_TRUE(edge.waitLog("registered tcp " + now)) << edge.log();
  EXPECT_NE(edge.log().find("which is taken"), std::string::npos) << edge.log();
  // The banner as it was, the loss, and the one line (nothing else is printed again).
  const std::string out = client.out();
  // The reason for the loss depends on how the connection broke, so only the text up to it and the
  // closing line are fixed.
  EXPECT_TRUE(out.starts_with("TCP tunnel active:\n  " + old + " -> 127.0.0.1:" +
                              std::to_string(echo.tcpPort()) + "\ncontrol connection lost: "))
      << out;
  EXPECT_TRUE(out.ends_with("\nTunnel address changed: " + now + "\n")) << out;
  EXPECT_EQ(out.find("Tunnel address changed"), out.rfind("Tunnel address changed")) << out;
  // The traffic goes to the new port: the old one now belongs to the acceptor above, which never
  // accepts a connection.
  const auto newPort = static_cast<std::uint16_t>(std::stoi(now.substr(now.rfind(':') + 1)));
  EXPECT_EQ(test::tcpRoundTrip(newPort, "still here", 10), "still here");
  // There is one registration from the start and one from after the restart, so the second entry
  // is the one that must report the change.
  const auto registered = linesWith(client.err(), R"("event":"register")");
  ASSERT_EQ(registered.size(), 2u) << client.err();
  // "first" is false because the client had registered before, and "changed" is true because the
  // address is not the one it had then.
  EXPECT_TRUE(registered[1].ends_with(R"(","address":")" + now + R"(","local":"127.0.0.1:)" +
                                      std::to_string(echo.tcpPort()) +
                                      R"(","first":false,"changed":true})"))
      << registered[1];
}

// A service manager stops a tunnel with SIGTERM: the client ends at once, by the signal
// or with status 0 (either is a clean stop to it), and the edge sees the tunnel go.
TEST(EdgeTest, SIGTERMEndsATunnelAtOnce) {
  Edge edge;
  ClientHome home;
  auto client = home.start({"tcp", "25565", "--server", edge.controlAddr(), "--token", "dev"});
  const std::string address = awaitBanner(*client, "TCP tunnel active:\n");
  ASSERT_FALSE(address.empty()) << client->out() << edge.log();
  // The signal must not come before the edge knows the tunnel, or there would be no closing for it
  // to log.
  ASSERT_TRUE(edge.waitLog("registered tcp " + address)) << edge.log();

  client->sendSignal(SIGTERM);
  const int status = client->wait();
  // wait() reports death by a signal as 128 plus its number, as shells do; SIGTERM is 15, so that
  // is 143.
  EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status << "\n" << client->err();
  EXPECT_TRUE(edge.waitLog("closed: client disconnected")) << edge.log();
}

// Browser login against the development server's web app, then an HTTP tunnel that takes
// its server and token from the stored settings and attaches a custom domain.
TEST(EdgeTest, BrowserLoginThenACustomDomain) {
  Edge edge;
  ClientHome home;
  const std::string browser = home.path() + "/browser";
  // The script stands in for a browser: it saves the address it is given in a file beside itself,
  // "browser.url". printf with '%s' adds no newline, so the file holds the bare address.
  test::writeFile(browser, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.url\"\n");
  // The script is started as a program, so it needs the execute permission that writing the file
  // does not give it.
  chmod(browser.c_str(), 0755);
  auto login = home.start({"login", "--web-url", edge.webURL(), "--api-url", edge.apiURL(),
                           "--server", edge.controlAddr()});
  std::string loginURL;
  // The file appears when the login has opened its browser. The loop waits about ten seconds at
  // most and stops early if the login process ends, as no address would come then.
  for (int i = 0; i < 1000 && loginURL.empty() && login->running(); ++i) {
    usleep(10000);
    loginURL = test::readFile(browser + ".url");
  }
  ASSERT_FALSE(loginURL.empty()) << login->err();

  // The web app approves at once and sends the browser on to the callback.
  std::string error;
  auto approved = test::visit("GET", loginURL, {}, &error);
  ASSERT_TRUE(approved) << error;
  ASSERT_EQ(approved->status, 302u) << approved->body;
  // The test does the browser's part and goes to the address in Location itself. That visit
  // reaches the waiting login, which can finish only after it.
  auto back = test::visit("GET", approved->headers["Location"], {}, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->body, "portwick login succeeded. You can return to the terminal.");
  // The output is compared after the process has ended, when the text is complete.
  ASSERT_EQ(login->wait(), 0) << login->err() << edge.log();
  EXPECT_EQ(login->out(), "Login successful:\n  user: dev (admin)\n  api: " + edge.apiURL() +
                              "\n  control: " + edge.controlAddr() + "\n");

  auto tunnel =
      home.start({"http", "8000", "--domain", "app.example.com", "--web-url", edge.webURL()});
  // With a custom domain the banner shows that name over https, not the loopback address and port
  // seen in the other tests.
  EXPECT_TRUE(tunnel->waitOutput([](const std::string& out, const std::string&) {
    return out.find("https://app.example.com -> http://127.0.0.1:8000\n") != std::string::npos;
  })) << tunnel->out()
      << tunnel->err() << edge.log();
  EXPECT_TRUE(edge.waitLog("custom domain app.example.com"));
}

// Token login stores the three values; a tunnel then runs from them alone. A refused token
// leaves the settings file as it was.
TEST(EdgeTest, TokenLoginThenATunnelFromTheStoredSettings) {
  Edge edge;
  ClientHome home;
  const std::string settings = home.path() + "/config/portwick/config.json";
  auto login = home.start(
      {"login", "--token", "dev", "--api-url", edge.apiURL(), "--server", edge.controlAddr()});
  ASSERT_EQ(login->wait(), 0) << login->out() << login->err() << edge.log();
  EXPECT_EQ(login->out(), "Login successful:\n  user: dev (admin)\n  api: " + edge.apiURL() +
                              "\n  control: " + edge.controlAddr() + "\n");
  // The settings are compared as exact text, including the order of the names, the two-space
  // indent and the final newline.
  const std::string stored = "{\n  \"api_url\": \"" + edge.apiURL() + "\",\n  \"server_addr\": \"" +
                             edge.controlAddr() + "\",\n  \"token\": \"dev\"\n}\n";
  EXPECT_EQ(test::readFile(settings), stored);

  // Only the kind and the local port are given, so a banner can appear only if the server and
  // token were read from the file.
  auto tunnel = home.start({"tcp", "25565"});
  EXPECT_FALSE(awaitBanner(*tunnel, "TCP tunnel active:\n").empty())
      << tunnel->out() << tunnel->err() << edge.log();

  auto refused = home.start({"login", "--token", "nope", "--api-url", edge.apiURL()});
  EXPECT_EQ(refused->wait(), 1);
  EXPECT_EQ(refused->err(), "portwick login: login failed with status 401 Unauthorized\n");
  // Comparing with the same text again shows that "nope" did not replace the good token, so the
  // next tunnel would still find "dev".
  EXPECT_EQ(test::readFile(settings), stored);
}

}  // namespace
}  // namespace portwick
