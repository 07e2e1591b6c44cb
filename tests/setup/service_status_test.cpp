// What a service manager hears: datagrams on a real notification socket, and when READY=1
// comes for a set of tunnels.
#include "setup/service_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#ifndef _WIN32
#include <boost/asio/local/datagram_protocol.hpp>
#endif

#include "support/test_support.hpp"

namespace portwick::setup {
namespace {

using observe::TunnelStatus;
using ::testing::ElementsAre;

// A tunnel that is to run but has had no answer yet: its fresh status counts in the total and not
// among those up.
observe::TunnelView running(std::string name) {
  observe::TunnelView v;
  v.name = std::move(name);
  v.kind = "http";
  v.status = std::make_shared<TunnelStatus>();
  v.metrics = std::make_shared<observe::TunnelMetrics>();
  return v;
}

TEST(ServiceStatusTest, StatusSaysHowManyAreUpAndTheLastError) {
  observe::TunnelBoard board;
  EXPECT_EQ(statusText(board, ""), "0 of 0 tunnels up");
  board.put(running("web"));
  board.put(running("game"));
  board.put(observe::stoppedTunnel("dns", "udp", "127.0.0.1:53"));
  // The board holds three tunnels, but the stopped dns is left out of the total, which is 2.
  EXPECT_EQ(statusText(board, ""), "0 of 2 tunnels up");
  board.find("web")->status->registered({.address = "https://a.example.com"});
  // The newline inside the error becomes a space: in a notification a newline ends the STATUS=
  // field, and the rest would be read as a field of its own.
  EXPECT_EQ(statusText(board, "game: dial tcp\nrefused"),
            "1 of 2 tunnels up; last error: game: dial tcp refused");
  // set replaces the whole board, so web, game and dns are gone and the total is 1, which also
  // takes the singular "tunnel".
  board.set({running("one")});
  board.find("one")->status->registered({});
  EXPECT_EQ(statusText(board, ""), "1 of 1 tunnel up");
}

#ifndef _WIN32
// A notification socket as a service manager opens one: a datagram socket at a path.
class NotifySocket {
 public:
  NotifySocket() : socket_(io_) {
    socket_.open();
    socket_.bind(boost::asio::local::datagram_protocol::endpoint(path_));
    // Without this, received() would block in its last receive, once the queue is empty, instead
    // of returning.
    socket_.non_blocking(true);
  }
  const std::string& path() const { return path_; }
  // Every datagram received so far.
  std::vector<std::string> received() {
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      // One receive takes one datagram, so message boundaries survive into got_. An empty queue
      // comes back as an error in ec, which ends the loop.
      const std::size_t n = socket_.receive(boost::asio::buffer(buf), 0, ec);
      if (ec) break;
      got_.emplace_back(buf, n);
    }
    // got_ is kept between calls, so a later call returns the earlier datagrams again, ahead of
    // the new ones.
    return got_;
  }

 private:
  // The order of these members matters: path_ is built from dir_, and socket_ needs io_ to exist
  // before it and to outlive it.
  test::TempDir dir_;
  std::string path_ = dir_.path() + "/notify";
  boost::asio::io_context io_;
  boost::asio::local::datagram_protocol::socket socket_;
  std::vector<std::string> got_;
};

TEST(ServiceNotifierTest, SendsEachMessageAsOneDatagram) {
  NotifySocket manager;
  {
    test::ScopedEnv named("NOTIFY_SOCKET", manager.path().c_str());
    const auto notifier = platform::ServiceNotifier::fromEnvironment();
    ASSERT_TRUE(notifier.active());
    ASSERT_TRUE(notifier.notify("READY=1\nSTATUS=1 of 1 tunnel up"));
    ASSERT_TRUE(notifier.notify("STOPPING=1"));
  }
  EXPECT_THAT(manager.received(), ElementsAre("READY=1\nSTATUS=1 of 1 tunnel up", "STOPPING=1"));

  // With no variable the notifier is inactive, and a notify without a path counts as success, so a
  // caller need not ask whether a manager is there. A path that cannot be used, or that leads to
  // no socket, is an error instead.
  test::ScopedEnv unset("NOTIFY_SOCKET", nullptr);
  EXPECT_FALSE(platform::ServiceNotifier::fromEnvironment().active());
  EXPECT_TRUE(platform::ServiceNotifier().notify("READY=1")) << "without a manager: nothing";
  const auto relative = platform::ServiceNotifier("notify").notify("READY=1");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(),
            "NOTIFY_SOCKET notify: not a socket path this program can use");
  const auto gone = platform::ServiceNotifier(manager.path() + ".gone").notify("READY=1");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text(), ::testing::HasSubstr("No such file or directory"));
}

#ifdef __linux__
TEST(ServiceNotifierTest, ReachesASocketInTheAbstractNamespace) {
  boost::asio::io_context io;
  boost::asio::local::datagram_protocol::socket manager(io);
  manager.open();
  const std::string name = "portwick-test-" + std::to_string(::getpid());
  // An abstract name starts with a NUL byte, which the notifier's path writes as "@". The byte is
  // made with std::string(1, '\0') because a plain literal would end at it. The process ID keeps
  // runs at the same time apart, as no temporary directory does so here.
  manager.bind(boost::asio::local::datagram_protocol::endpoint(std::string(1, '\0') + name));
  ASSERT_TRUE(platform::ServiceNotifier("@" + name).notify("READY=1"));
  char buf[64];
  // This receive blocks, but the assertion above has made sure that a datagram was sent.
  const std::size_t n = manager.receive(boost::asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "READY=1");
}
#endif

// READY=1 waits for every running tunnel's first answer from the edge, a refusal or an edge
// that cannot be reached included; STATUS= follows each change; a reload is framed by
// RELOADING=1 and READY=1.
TEST(ServiceStatusTest, ReadyOnceEveryTunnelHasBeenAnswered) {
  NotifySocket manager;
  ServiceStatus service{platform::ServiceNotifier(manager.path())};
  observe::TunnelBoard board;
  board.put(running("web"));
  board.put(running("game"));
  board.put(observe::stoppedTunnel("dns", "udp", "127.0.0.1:53"));
  // Neither running tunnel has been answered, so this sends a STATUS= without READY=1; dns is not
  // to run and holds nothing up.
  service.changed(board);
  board.find("web")->status->registered({.address = "https://a.example.com"});
  service.changed(board, "web");
  EXPECT_FALSE(service.ready());
  // A failed connection is an answer too: with web registered and game lost, READY=1 goes out at 1
  // of 2 up.
  board.find("game")->status->lost("dial tcp 127.0.0.1:9000: Connection refused");
  service.changed(board, "game");
  EXPECT_TRUE(service.ready());
  board.find("game")->status->registered({});
  // The count rises to 2 of 2 while the last error stays in the text: game's recovery does not
  // clear it.
  service.changed(board, "game");
  service.reloading();
  service.changed(board, "game");  // a change during the reload is said after it
  service.reloaded(board);
  service.stopping();
  // Eight calls lead to seven datagrams, since the change made between reloading and reloaded
  // sends none of its own.
  EXPECT_THAT(manager.received(),
              ElementsAre("STATUS=0 of 2 tunnels up", "STATUS=1 of 2 tunnels up",
                          "READY=1\nSTATUS=1 of 2 tunnels up; last error: game: dial tcp "
                          "127.0.0.1:9000: Connection refused",
                          "STATUS=2 of 2 tunnels up; last error: game: dial tcp 127.0.0.1:9000: "
                          "Connection refused",
                          "RELOADING=1",
                          "READY=1\nSTATUS=2 of 2 tunnels up; last error: game: dial tcp "
                          "127.0.0.1:9000: Connection refused",
                          "STOPPING=1"));
}
#endif

}  // namespace
}  // namespace portwick::setup
