/*
 * Checks how command-line words become a port or an SRV service and protocol, and which web
 * address belongs to an API address. The first two tests loop over tables, while the last compares
 * single calls with exact text.
 */
#include "cli/commands.hpp"

#include <gtest/gtest.h>

#include "cli/defaults.hpp"

namespace portwick::cli {
namespace {

TEST(CommandsTest, PortArgument) {
  struct Case {
    std::string arg;
    int want;  // 0: refused
  };
  const Case cases[] = {
      {"1", 1},
      {"65535", 65535},
      {"+80", 80},
      {"080", 80},
      {"0", 0},
      {"65536", 0},
      {"-1", 0},
      {"-0", 0},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {" 80", 0},
      {"80 ", 0},
      {"8O", 0},
      {"99999999999999999999", 0},
      {"00000000000000000000080", 80},
  };
  for (const auto& c : cases) {
    // Leading zeros do not count towards overflow, so "080" gives 80 however many zeros precede
    // it, while "65536" is refused. Zero is refused as well, which lets value_or(0) stand for a
    // refusal below.
    auto port = parsePort(c.arg);
    EXPECT_EQ(port.value_or(0), c.want) << '"' << c.arg << '"';
  }
}

TEST(CommandsTest, SRVProfiles) {
  struct Case {
    std::string app, service, proto, wantService, wantProto;
  };
  const Case cases[] = {
      {"minecraft", "", "udp", "minecraft", "tcp"},
      {"", "minecraft", "udp", "minecraft", "udp"},
      {"nonesuch", "", "udp", "", "udp"},
      {"matrix", "", "tcp", "matrix-fed", "tcp"},
      {"xmpp-server", "", "", "xmpp-server", "tcp"},
      {"Minecraft", "", "", "", "tcp"},
      {"ldap", "custom", "", "custom", "tcp"},
      {"", "", "", "", "tcp"},
  };
  for (const auto& c : cases) {
    // A known app sets the protocol even over a given one: "minecraft" with "udp" gives "tcp". An
    // explicit service goes before the app's own, unknown or differently cased apps add nothing,
    // and an empty protocol ends as "tcp".
    auto [service, proto] = resolveSRVProfile(c.app, c.service, c.proto);
    EXPECT_EQ(service, c.wantService) << c.app << "/" << c.service << "/" << c.proto;
    EXPECT_EQ(proto, c.wantProto) << c.app << "/" << c.service << "/" << c.proto;
  }
}

TEST(DefaultsTest, WebURLForAnAPIURL) {
  EXPECT_EQ(defaultWebURL(""), "http://127.0.0.1:3000");
  EXPECT_EQ(defaultWebURL("http://127.0.0.1:8080"), "http://127.0.0.1:3000");
  EXPECT_EQ(defaultWebURL("http://localhost:8080"), "http://localhost:3000");
  // The match is on the exact text, so a trailing slash or an upper-case scheme is enough to get
  // the API address back unchanged.
  EXPECT_EQ(defaultWebURL("http://127.0.0.1:8080/"), "http://127.0.0.1:8080/");
  EXPECT_EQ(defaultWebURL("HTTP://localhost:8080"), "HTTP://localhost:8080");
  EXPECT_EQ(defaultWebURL("https://api.example.com"), "https://api.example.com");
}

}  // namespace
}  // namespace portwick::cli
