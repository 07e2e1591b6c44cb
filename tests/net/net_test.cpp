#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <deque>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "common/tasks.hpp"
#include "net/dial.hpp"
#include "net/host_port.hpp"
#include "support/run_until.hpp"

namespace portwick::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(HostPortTest, Splits) {
  struct Case {
    std::string addr;
    std::string host, port;  // expected split
    std::string error;       // or the error
  };
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1", "9000", ""},
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[]:1", "", "1", ""},
      {"host", "", "", "address host: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.addr);
    if (c.error.empty()) {
      ASSERT_TRUE(hp) << c.addr << ": " << hp.error().text();
      EXPECT_EQ(*hp, (HostPort{c.host, c.port})) << c.addr;
    } else {
      ASSERT_FALSE(hp) << c.addr;
      EXPECT_EQ(hp.error().text(), c.error);
    }
  }
}

// A joined address splits back into what it was made of.
TEST(HostPortTest, JoinsWithBracketsForIPv6) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.1:8003"}, {"localhost", "localhost:8003"},     {"::1", "[::1]:8003"},
      {"[::1]", "[::1]:8003"},         {"fe80::1%lo", "[fe80::1%lo]:8003"}, {"", ":8003"},
  };
  for (const auto& [host, joined] : cases) {
    EXPECT_EQ(joinHostPort(host, "8003"), joined) << host;
    auto back = splitHostPort(joined);
    ASSERT_TRUE(back) << joined;
    EXPECT_EQ(back->port, "8003");
  }
}

// Runs `dialTCP` to completion on a fresh io_context.
Result<tcp::socket> dial(asio::io_context& io, std::string addr,
                         std::optional<std::chrono::milliseconds> limit) {
  std::optional<Result<tcp::socket>> out;
  io.restart();
  spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    out = co_await dialTCP(addr, std::chrono::seconds(15), limit);
  });
  test::runUntil(io, [&] { return out.has_value(); });
  if (!out) return fail("dial did not finish");
  return std::move(*out);
}

TEST(DialTest, ConnectsAndTunesTheSocket) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  auto s = dial(io, addr, 1s);
  ASSERT_TRUE(s) << s.error().text();
  tcp::no_delay nd;
  s->get_option(nd);
  EXPECT_TRUE(nd.value());
  asio::socket_base::keep_alive ka;
  s->get_option(ka);
  EXPECT_TRUE(ka.value());

  listener.close();
  auto refused = dial(io, addr, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dial tcp " + addr + ": Connection refused");
  auto bad = dial(io, "no-port", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "dial tcp no-port: address no-port: missing port in address");
}

#ifndef _WIN32
TEST(DialTest, NoDescriptorsLeftIsSaidSo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own";
#endif
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  // The resolver's thread and the connect path set up first, while descriptors are left.
  ASSERT_TRUE(dial(io, addr, 1s));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken{open("/dev/null", O_RDONLY)};
  ASSERT_GE(taken[0], 0);
  for (int fd; taken.size() < 512 && (fd = dup(taken[0])) >= 0;) taken.push_back(fd);
  auto s = dial(io, addr, 1s);
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "dial tcp " + addr + ": Too many open files");
}
#endif

TEST(DialTest, TimeLimitCoversAConnectThatHangs) {
  asio::io_context io;
  // A listener that never accepts, with its accept queue full: further connects hang in
  // the handshake, as towards a host that does not answer.
  tcp::acceptor listener(io);
  listener.open(tcp::v4());
  listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.listen(0);
  const auto ep = listener.local_endpoint();
  std::deque<tcp::socket> fillers;
  for (int i = 0; i < 8; ++i) {
    fillers.emplace_back(io).async_connect(ep, [](boost::system::error_code) {});
  }
  const std::string addr = "127.0.0.1:" + std::to_string(ep.port());
  auto hung = dial(io, addr, 100ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "dial tcp " + addr + ": i/o timeout");
}

}  // namespace
}  // namespace portwick::net
