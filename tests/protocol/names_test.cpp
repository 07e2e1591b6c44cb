/*
 * Checks that the tunnel kinds and message types convert to their wire names and back, and that
 * other strings give no value. The message types are taken from kMessageTypeNames itself, so an
 * added row is tested too.
 */
#include <gtest/gtest.h>

#include "protocol/message_types.hpp"
#include "protocol/tunnel_kind.hpp"

namespace portwick::protocol {
namespace {

TEST(TunnelKindTest, NamesAndKindsMatchBothWays) {
  const std::pair<TunnelKind, std::string_view> cases[] = {
      {TunnelKind::HTTP, "http"}, {TunnelKind::TCP, "tcp"}, {TunnelKind::UDP, "udp"}};
  for (const auto& [kind, name] : cases) {
    EXPECT_EQ(tunnelKindName(kind), name);
    EXPECT_EQ(parseTunnelKind(name), kind) << name;
  }
  // Matching is exact: a different case, a trailing space or a longer word such as https is
  // refused.
  for (std::string_view other : {"", "HTTP", "tcp ", "minecraft", "https"}) {
    EXPECT_EQ(parseTunnelKind(other), std::nullopt) << "\"" << other << "\"";
  }
}

TEST(MessageTypeTest, EveryNameParsesBackAndOthersAreNone) {
  for (const auto& [type, name] : kMessageTypeNames) {
    EXPECT_EQ(messageTypeName(type), name);
    EXPECT_EQ(parseMessageType(name), type) << name;
  }
  EXPECT_EQ(msg::kTCPAttach, "tcp_attach");
  for (std::string_view other : {"", "Error", "tcp_attached", "registered "}) {
    EXPECT_EQ(parseMessageType(other), std::nullopt) << "\"" << other << "\"";
  }
}

}  // namespace
}  // namespace portwick::protocol
