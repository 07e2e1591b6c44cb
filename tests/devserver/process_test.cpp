// The built portwick-devserver as a process: reported ports, flags, signals.
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "harness.hpp"

namespace portwick::devserver::test {
namespace {

using portwick::test::binaryPath;
using portwick::test::listenedPort;
using portwick::test::Process;

TEST(DevServerProcessTest, ReportsChosenPortsServesAndStopsOnSignals) {
  // Each signal gets a process of its own, since the first one ends it. Both must lead to a clean
  // exit with code 0.
  for (int signo : {SIGTERM, SIGINT}) {
    // Port 0 lets the system pick free ports, so the test cannot collide with other servers; the
    // real numbers have to be learned from the process.
    Process p({binaryPath("portwick-devserver"), "--control", "127.0.0.1:0", "--api=127.0.0.1:0",
               "--web", "127.0.0.1:0", "--token", "secret"},
              {});
    const auto control = listenedPort(p, "control");
    const auto api = listenedPort(p, "api");
    const auto web = listenedPort(p, "web");
    ASSERT_NE(control, 0) << p.err();
    ASSERT_NE(api, 0) << p.err();
    ASSERT_NE(web, 0) << p.err();

    Wire wire;
    auto conn = wire.connect(control);
    ASSERT_TRUE(conn);
    auto reg = wire.registerTunnel(**conn, "udp", "secret");
    ASSERT_TRUE(reg) << reg.error().text();
    EXPECT_EQ(reg->Type, "registered");
    auto me = wire.http(api, "GET", "/api/me", "", {{"Authorization", "Bearer secret"}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200u);
    // The log line comes from another process and may show up after the reply has been read, so
    // the test waits for it instead of looking once.
    EXPECT_TRUE(p.waitOutput([&](const std::string&, const std::string& err) {
      return err.find("tunnel " + reg->TunnelID + ": registered udp") != std::string::npos;
    }));

    // The tunnel is still registered at this point, so the server has to stop with a client
    // connected.
    p.sendSignal(signo);
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_NE(p.err().find("stopped\n"), std::string::npos) << p.err();
    auto after = wire.read(**conn);
    EXPECT_FALSE(after) << "the tunnel's control connection ends with the server";
  }
}

TEST(DevServerProcessTest, HelpAndBadFlags) {
  Process help({binaryPath("portwick-devserver"), "--help"}, {});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.out().find("--control <host:port>"), std::string::npos) << help.out();

  Process bad({binaryPath("portwick-devserver"), "--control", "nonsense"}, {});
  // Exit codes tell the cases apart: 0 for help, 2 for bad flags, 1 for an address that cannot be
  // listened on.
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.err().find("-control"), std::string::npos) << bad.err();

  // A port already taken is reported and ends the process.
  Wire wire;
  // The constructor binds and listens at once, and the port stays taken while busy lives, so busy
  // must outlast the wait for clash.
  asio::ip::tcp::acceptor busy(wire.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Control and API get free ports, which leaves the web listener as the one that collides.
  Process clash({binaryPath("portwick-devserver"), "--control=127.0.0.1:0", "--api=127.0.0.1:0",
                 "--web=127.0.0.1:" + std::to_string(busy.local_endpoint().port())},
                {});
  EXPECT_EQ(clash.wait(), 1);
  EXPECT_NE(clash.err().find("web app: listen tcp"), std::string::npos) << clash.err();
}

}  // namespace
}  // namespace portwick::devserver::test
