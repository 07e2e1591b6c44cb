/*
 * Checks the text shown when a tunnel is ready, built from the server's answer and the client's
 * configuration. Both tests compare the whole banner, so an extra line or a missing line feed
 * fails them.
 */
#include "tunnel/banner.hpp"

#include <gtest/gtest.h>

#include "protocol/message_types.hpp"

namespace portwick::tunnel {
namespace {

namespace msg = portwick::protocol::msg;

// The default host ends in a dot, as a fully qualified name may, and the address line is expected
// to show it unchanged.
protocol::Message answer(std::string proto, std::string host = "edge.example.com.") {
  protocol::Message m;
  m.Type = msg::kRegistered;
  m.Proto = std::move(proto);
  m.PublicURL = "https://t1.tunnel.example.com";
  m.PublicTCPHost = std::move(host);
  m.ListenPort = 30001;
  return m;
}

TEST(BannerTest, ChosenByTheAnswersProto) {
  Config cfg;
  cfg.LocalAddr = "127.0.0.1:3000";
  EXPECT_EQ(readyBanner(answer("http"), cfg),
            "Tunnel active:\n  https://t1.tunnel.example.com -> http://127.0.0.1:3000\n");
  EXPECT_EQ(readyBanner(answer("udp"), cfg),
            "UDP tunnel active:\n  edge.example.com.:30001 -> 127.0.0.1:3000\n");
  EXPECT_EQ(readyBanner(answer("tcp"), cfg),
            "TCP tunnel active:\n  edge.example.com.:30001 -> 127.0.0.1:3000\n");
  // A proto that is unknown or in another letter case gives no banner at all, not a default one.
  EXPECT_EQ(readyBanner(answer(""), cfg), "");
  EXPECT_EQ(readyBanner(answer("HTTP"), cfg), "");
}

TEST(BannerTest, MinecraftAndSRVHints) {
  struct Case {
    std::string name;
    std::string app, srvName, srvService, srvProto;
    bool autoConfigured;
    std::string autoError, host;
    std::string extra;  // lines after the first two
  };
  // In the SRV lines a trailing dot is added just where it is missing: "h" becomes "h.", while
  // "play.example.com." and even "h.example.com.." stay as they are. An empty srvProto is written
  // as _tcp, and without a service there is no SRV block even though a name is given. The port in
  // the record, 30001, is the one from the answer and not the local 25565.
  const Case cases[] = {
      {"auto record wins over its error", "minecraft", "", "", "", true, "quota", "h.example.com",
       "  Minecraft: mc.example.com\n"},
      {"auto record failed", "minecraft", "", "", "", false, "quota", "h.example.com.",
       "  Minecraft SRV auto-config failed: quota\n  Manual SRV:\n"
       "    _minecraft._tcp.h.example.com. IN SRV 0 5 30001 h.example.com.\n"},
      {"nothing to say", "minecraft", "", "", "", false, "", "h.example.com", ""},
      {"SRV block", "", "play.example.com.", "xmpp-client", "", false, "", "h.example.com..",
       "  SRV:\n    _xmpp-client._tcp.play.example.com. IN SRV 0 5 30001 h.example.com..\n"},
      {"SRV over udp", "", "play.example.com", "sip", "udp", false, "", "h",
       "  SRV:\n    _sip._udp.play.example.com. IN SRV 0 5 30001 h.\n"},
      {"no service, no block", "", "play.example.com", "", "tcp", false, "", "h", ""},
      {"both", "minecraft", "play.example.com", "minecraft", "tcp", true, "", "h",
       "  Minecraft: mc.example.com\n  SRV:\n"
       "    _minecraft._tcp.play.example.com. IN SRV 0 5 30001 h.\n"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.LocalAddr = "127.0.0.1:25565";
    cfg.AppProfile = c.app;
    cfg.SRVName = c.srvName;
    cfg.SRVService = c.srvService;
    cfg.SRVProto = c.srvProto;
    protocol::Message m = answer("tcp", c.host);
    m.AutoSRVConfigured = c.autoConfigured;
    // The host is set in every case, so whether the Minecraft line appears depends on the flag and
    // not on a host being present.
    m.AutoSRVHost = "mc.example.com";
    m.AutoSRVError = c.autoError;
    EXPECT_EQ(readyBanner(m, cfg),
              "TCP tunnel active:\n  " + c.host + ":30001 -> 127.0.0.1:25565\n" + c.extra)
        << c.name;
  }
}

}  // namespace
}  // namespace portwick::tunnel
