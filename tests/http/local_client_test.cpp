// The local client's pool and its connections' manners towards the service, against the
// test's local HTTP server on real loopback connections.
#include "http/local_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <thread>

#include "common/tasks.hpp"
#include "platform/process.hpp"
#include "support/local_http_server.hpp"
#include "support/run_until.hpp"

#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#endif

namespace portwick::http {
namespace {

namespace asio = boost::asio;
using test::LocalHttpServer;
using test::ReceivedRequest;
using test::Reply;
using namespace std::chrono_literals;

LocalRequest get(std::string_view target) {
  LocalRequest r;
  r.head = fmt::format("GET {} HTTP/1.1\r\nHost: local\r\n\r\n", target);
  r.idempotent = true;
  return r;
}

// Runs `count` exchanges at once and waits for all of them; how many got the body "ok".
int exchangeAtOnce(asio::io_context& io, LocalClient& client, int count) {
  int done = 0;
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
      auto r = co_await client.exchange(get("/"));
      if (r && r->body == "ok") ++ok;
      ++done;
    });
  }
  test::runUntil(
      io, [&] { return done == count; }, 60s);
  return ok;
}

TEST(LocalClientTest, KeepsAConnectionForEveryRequestInFlight) {
  // A thousand requests at once hold a thousand connections on each side.
  constexpr int kInFlight = 1024;
  platform::raiseOpenFileLimit();
#ifdef __linux__
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur < 3 * kInFlight) {
    GTEST_SKIP() << "the open-file limit is below " << 3 * kInFlight;
  }
#endif
  LocalHttpServer local;
  asio::io_context io;
  LocalClientOptions options;
  options.idleLimit = 60s;  // no connection ages out between the rounds
  LocalClient client(local.address(), options);

  ASSERT_EQ(exchangeAtOnce(io, client, kInFlight), kInFlight);  // warm-up
  const std::size_t warm = local.connectionCount();
  EXPECT_LE(warm, static_cast<std::size_t>(kInFlight));
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(exchangeAtOnce(io, client, kInFlight), kInFlight) << "round " << round;
  }
  const double perRequest = static_cast<double>(local.connectionCount() - warm) /
                            static_cast<double>(kRounds * kInFlight);
  EXPECT_LE(perRequest, 0.01) << "connections opened per request after warm-up";
  EXPECT_GE(client.idleConnections(), warm) << "every connection came back to the pool";
}

#ifdef __linux__

// Runs `body` on a thread of its own in a network namespace of its own with a loopback
// interface only, so that the kernel's counters there count nothing but that body's
// traffic (threads it starts share the namespace). False when the process may not make
// one (it is not privileged).
bool inOwnNetwork(const std::function<void()>& body) {
  bool made = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    ::close(fd);
    if (!up) return;
    made = true;
    body();
  });
  t.join();
  return made;
}

// A TCP counter of this thread's network namespace ("TcpExt" in its netstat table).
long tcpCounter(std::string_view name) {
  std::ifstream in("/proc/thread-self/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value) {
      if (key == name) return std::stol(value);
    }
  }
  return -1;
}

TEST(LocalClientTest, AServiceThatWritesHeadAndBodyApartIsNotKeptWaiting) {
  // A keep-alive service with Nagle's algorithm on holds a small second write until its
  // first is acknowledged. A client that delays that acknowledgement for the service's
  // next segment (as TCP does on a connection that goes back and forth) makes every
  // reply wait for its delayed-acknowledgement timer: that timer's firings are counted.
  constexpr int kRequests = 20;
  long fired = -1;
  int answered = 0;
  const bool ran = inOwnNetwork([&] {
    LocalHttpServer::Options nagle;
    nagle.nagle = true;
    LocalHttpServer local(
        [](const ReceivedRequest&) {
          Reply r = Reply::text("ok");
          r.headApart = true;
          return r;
        },
        nagle);
    asio::io_context io;
    LocalClient client(local.address());
    const long before = tcpCounter("DelayedACKs");
    for (int i = 0; i < kRequests; ++i) answered += exchangeAtOnce(io, client, 1);
    fired = tcpCounter("DelayedACKs") - before;
    EXPECT_EQ(local.connectionCount(), 1u) << "the requests shared one kept connection";
  });
  if (!ran) GTEST_SKIP() << "no network namespace of its own for this test: it needs root";
  EXPECT_EQ(answered, kRequests);
  // The last reply's acknowledgement may still wait for the timer, and nothing else would.
  EXPECT_LE(fired, 2) << "acknowledgements held back by the timer in " << kRequests << " exchanges";
}

#endif

}  // namespace
}  // namespace portwick::http
