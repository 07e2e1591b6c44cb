// The metrics page: its histogram buckets and classes, and the page as promtool reads it.
#include "observe/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "observe/metrics_server.hpp"
#include "observe/tunnel_board.hpp"
#include "support/promtool.hpp"

namespace portwick::observe {
namespace {

TEST(MetricsAddressTest, FromTheSetting) {
  // An unset or empty setting is a success that holds no address, not an error: the star opens the
  // Result and leaves the empty optional to compare.
  EXPECT_EQ(*metricsAddress(nullptr), std::nullopt);
  EXPECT_EQ(*metricsAddress(""), std::nullopt);
  // "1": the first free port of the ten from the default, as the inspector's "1"; a named
  // address must be free.
  EXPECT_EQ(*metricsAddress("1"),
            (http::ListenAddress{"127.0.0.1:9464", kDefaultMetricsAlternatives}));
  // Nine after the default itself: 9464 to 9473, the range that the error text below names.
  EXPECT_EQ(kDefaultMetricsAlternatives, 9u);
  // Port 0 is accepted, and localhost is the one name allowed in place of an IP address. The 0
  // alternatives mean that a taken port is an error.
  for (const char* given : {"127.0.0.1:0", "[::1]:9464", "localhost:9465", "0.0.0.0:9464"}) {
    EXPECT_EQ(*metricsAddress(given), (http::ListenAddress{given, 0}));
  }
  // Each row lacks something different: a bare word, a port without an address, a name without a
  // port, a name other than localhost, and a port that is not a number.
  for (const char* refused :
       {"yes", "on", "9464", "localhost", "metrics.example.com:9464", "127.0.0.1:port"}) {
    auto at = metricsAddress(refused);
    ASSERT_FALSE(at) << refused;
    // One text serves every refusal and repeats the value as it was given.
    EXPECT_EQ(at.error().text(), "PORTWICK_METRICS is \"" + std::string(refused) +
                                     "\": use 1 (127.0.0.1:9464, or the next free port up to "
                                     "9473) or IP:PORT, such as 127.0.0.1:9465 or localhost:9465");
  }
}

// A taken port: the next free one of the alternatives, or the error when there are none,
// as the inspector's address behaves.
TEST(MetricsAddressTest, ATakenPortGivesWayOnlyWhenAlternativesAreAllowed) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor binds and listens in its constructor
  // and lives to the end of the test, so the address stays taken for both attempts.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto board = std::make_shared<TunnelBoard>();
  // Without a second value there are no alternatives, so the taken port must be reported and not
  // stepped over.
  auto refused = MetricsServer::start(io.get_executor(), {address}, board);
  ASSERT_FALSE(refused);
  // Compared only up to the last colon, as the system's own words for the failure follow it.
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("metrics: listen tcp " + address + ": "));
  // Allows the three ports after the taken one. The test needs one of them to be free on the
  // machine.
  auto moved = MetricsServer::start(io.get_executor(), {address, 3}, board);
  ASSERT_TRUE(moved) << moved.error().text();
  // url() must name the port really bound, or a reader of it would ask whoever holds the first
  // one.
  EXPECT_NE((*moved)->url(), "http://" + address + "/metrics");
  EXPECT_THAT((*moved)->url(), ::testing::StartsWith("http://127.0.0.1:"));
}

// A bucket's bound belongs to the bucket: 0.001 s still falls in bucket 0 and 0.0010001 s in
// bucket 1. The last bound is 30 s at index 13, so 30.001 s fits no bucket and counts only under
// +Inf.
TEST(MetricsTest, DurationsFallInTheFirstBucketTheyDoNotExceed) {
  const struct {
    double seconds;
    std::size_t bucket;  // index into kDurationBuckets; its size: +Inf
  } cases[] = {
      {0, 0},
      {0.001, 0},
      {0.0010001, 1},
      {0.003, 2},
      {0.1, 6},
      {0.3, 8},
      {1, 9},
      {29.9, 13},
      {30, 13},
      {30.001, kDurationBuckets.size()},
      {3600, kDurationBuckets.size()},
  };
  for (const auto& c : cases) {
    // A new histogram for each row, so that the counts can only be 0 or 1.
    DurationHistogram h;
    h.observe(c.seconds);
    // Goes one index past the last bound to reach +Inf. The counts are cumulative: 0.003 s has
    // bucket 2, so atMost gives 0 for indexes 0 and 1, and 1 from index 2 on.
    for (std::size_t i = 0; i <= kDurationBuckets.size(); ++i) {
      EXPECT_EQ(h.atMost(i), i >= c.bucket ? 1u : 0u) << c.seconds << " in bucket " << i;
    }
    EXPECT_EQ(h.count(), 1u);
    // Exact equality holds for a double here because a single value was added to zero.
    EXPECT_EQ(h.sum(), c.seconds);
  }
}

// Status 0 stands for a request that got no status and counts as failed. Numbers outside the usual
// range go to the nearest class and not to a new one: 99 to 1xx and 999 to 5xx.
TEST(MetricsTest, RequestsAreCountedByStatusClass) {
  const struct {
    int status;
    RequestClass cls;
  } cases[] = {
      {0, RequestClass::kFailed}, {101, RequestClass::k1xx}, {200, RequestClass::k2xx},
      {299, RequestClass::k2xx},  {304, RequestClass::k3xx}, {404, RequestClass::k4xx},
      {503, RequestClass::k5xx},  {99, RequestClass::k1xx},  {999, RequestClass::k5xx},
  };
  for (const auto& c : cases) EXPECT_EQ(requestClass(c.status), c.cls) << c.status;
}

// The result includes the surrounding quotes. A line break turns into a backslash and an n, since
// a raw one would end the sample's line in the middle of its label.
TEST(MetricsTest, LabelValuesAreEscaped) {
  EXPECT_EQ(labelValue("1.2.0"), R"("1.2.0")");
  EXPECT_EQ(labelValue("a\"b\\c\nd"), R"("a\"b\\c\nd")");
}

// The page of several busy tunnels passes promtool's checks: each family once, every series
// labelled with its tunnel, the histograms cumulative.
TEST(MetricsTest, ThePageOfSeveralTunnelsPassesPromtool) {
  MetricsValues v;
  // One count for each class. The last is the failed ones, which the page must show as 6.
  v.requests = {1, 5, 2, 3, 4, 6};
  // Chosen to make the cumulative counts differ: 0.0004 gives 1 at le 0.001, the two of 0.002
  // bring it to 3 at 0.0025, 0.7 makes 4 at le 1, and 45 is beyond 30, so that only +Inf reaches
  // 5.
  for (double s : {0.0004, 0.002, 0.002, 0.7, 45.0}) v.durations.observe(s);
  v.traffic.http = {10, 20};
  // 2 to the 40th is 1099511627776: too large for 32 bits, and it must be printed in full, not
  // rounded or with an exponent.
  v.traffic.tcp = {1ull << 40, 3};
  v.traffic.udpDatagrams = {7, 8};
  v.tcpOpen = 2;
  v.connected = true;
  v.connectedSeconds = 12.5;
  v.heldBytes = 1024;
  v.heldLimit = 64 << 20;
  // A tunnel that never connected: its series must still be there, with zeros, beside the busy
  // one's.
  MetricsValues idle;
  idle.reconnects = 3;
  // The quotes in the version and in a name try the escaping inside a real page, and the empty
  // address must give an empty label, not a missing one.
  const std::string page = renderMetrics("1.2.0 \"rc\"", {{.name = "web",
                                                           .kind = "http",
                                                           .local = "127.0.0.1:3000",
                                                           .address = "https://app.example.com",
                                                           .values = v},
                                                          {.name = "game \"1\"",
                                                           .kind = "minecraft",
                                                           .local = "[::1]:25565",
                                                           .address = "",
                                                           .values = idle}});
  for (
      const char* line : {
          R"(portwick_build_info{version="1.2.0 \"rc\""} 1)",
          R"(portwick_tunnel_info{tunnel="web",kind="http",local="127.0.0.1:3000",address="https://app.example.com"} 1)",
          R"(portwick_tunnel_info{tunnel="game \"1\"",kind="minecraft",local="[::1]:25565",address=""} 1)",
          R"(portwick_tunnel_up{tunnel="web"} 1)",
          R"(portwick_tunnel_up{tunnel="game \"1\""} 0)",
          R"(portwick_http_requests_total{tunnel="web",class="failed"} 6)",
          R"(portwick_http_requests_total{tunnel="game \"1\"",class="failed"} 0)",
          R"(portwick_http_request_duration_seconds_bucket{tunnel="web",le="0.001"} 1)",
          R"(portwick_http_request_duration_seconds_bucket{tunnel="web",le="0.0025"} 3)",
          R"(portwick_http_request_duration_seconds_bucket{tunnel="web",le="1"} 4)",
          R"(portwick_http_request_duration_seconds_bucket{tunnel="web",le="30"} 4)",
          R"(portwick_http_request_duration_seconds_bucket{tunnel="web",le="+Inf"} 5)",
          R"(portwick_http_request_duration_seconds_count{tunnel="web"} 5)",
          R"(portwick_http_request_duration_seconds_count{tunnel="game \"1\""} 0)",
          R"(portwick_forwarded_bytes_total{tunnel="web",kind="tcp",direction="in"} 1099511627776)",
          R"(portwick_udp_datagrams_total{tunnel="web",direction="out"} 8)",
          R"(portwick_control_connected_seconds_total{tunnel="web"} 12.5)",
          R"(portwick_reconnects_total{tunnel="game \"1\""} 3)",
      }) {
    // The line breaks on both sides make the match cover a whole line, so a value of 1 is not
    // found in 12.
    EXPECT_NE(page.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                             << page;
  }
  // The first and the last place being the same means that the family's header is not repeated for
  // the second tunnel.
  EXPECT_EQ(page.find("# TYPE portwick_tunnel_up"), page.rfind("# TYPE portwick_tunnel_up"))
      << "each family once";
  // Empty when promtool is not there. The test is then skipped, but the comparisons above have
  // already been made and still count.
  auto verdict = test::promtoolCheck(page);
  if (!verdict) GTEST_SKIP() << test::kNoPromtool;
  EXPECT_TRUE(verdict->passed) << verdict->output << page;
  // Passing is not enough: promtool must also have nothing to remark on names or help texts.
  EXPECT_EQ(verdict->output, "") << "no lint findings";
}

// A process whose every tunnel has stopped still serves a page that promtool reads.
TEST(MetricsTest, ThePageWithoutTunnelsPassesPromtool) {
  // No tunnels leaves the build line, which depends on none.
  const std::string page = renderMetrics("dev", {});
  EXPECT_NE(page.find("\nportwick_build_info{version=\"dev\"} 1\n"), std::string::npos) << page;
  auto verdict = test::promtoolCheck(page);
  if (!verdict) GTEST_SKIP() << test::kNoPromtool;
  EXPECT_TRUE(verdict->passed) << verdict->output << page;
}

}  // namespace
}  // namespace portwick::observe
