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

TEST(CommandsTest, WhatAServiceRunsAndHowItIsShown) {
  using V = std::vector<std::string>;
  EXPECT_EQ(serviceRunCommand("C:\\ProgramData\\portwick\\tunnels.toml", {}),
            (V{"start", "--config", "C:\\ProgramData\\portwick\\tunnels.toml"}));
  EXPECT_EQ(serviceRunCommand("ignored", {"http", "8080"}), (V{"http", "8080"}));

  const std::pair<V, std::string> cases[] = {
      {{"start", "--config", "C:\\My Files\\t.toml"}, "start --config \"C:\\My Files\\t.toml\""},
      {{"http", "8080", "--token", "s3cret", "--domain", "a.example.com"},
       "http 8080 --token <hidden> --domain a.example.com"},
      {{"tcp", "22", "-token=s3cret"}, "tcp 22 -token=<hidden>"},
      {{"udp", "53", "--token=s3cret", "-token", "again"},
       "udp 53 --token=<hidden> -token <hidden>"},
      {{"http", "80", "--srv-name", ""}, "http 80 --srv-name \"\""},
  };
  for (const auto& [command, shown] : cases) EXPECT_EQ(shownCommandLine(command), shown);
}

TEST(CommandsTest, AProgramInAUsersFolder) {
  const char* profile = "C:\\Users\\alice";
  EXPECT_TRUE(isInFolder("C:\\Users\\alice\\Downloads\\portwick.exe", profile));
  EXPECT_TRUE(isInFolder("c:\\users\\ALICE\\portwick.exe", "C:\\Users\\alice\\"));
  EXPECT_TRUE(
      isInFolder("C:/Users/alice/scoop/apps/portwick/current/portwick.exe", "C:/Users/alice"));
  EXPECT_FALSE(isInFolder("C:\\Users\\alice2\\portwick.exe", profile));
  EXPECT_FALSE(isInFolder("C:\\Program Files\\portwick\\portwick.exe", profile));
  EXPECT_FALSE(isInFolder("C:\\Users\\alice", profile));
  EXPECT_FALSE(isInFolder("C:\\x.exe", ""));
}

TEST(CommandsTest, OnlyTheServiceManagersStartSkipsTheUpdateCheck) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(isServiceRun(V{"portwick.exe", "service", "run", "--name", "web", "http", "80"}));
  EXPECT_FALSE(isServiceRun(V{"portwick.exe", "service", "start"}));
  EXPECT_FALSE(isServiceRun(V{"portwick.exe", "http", "service", "run"}));
  EXPECT_FALSE(isServiceRun(V{"portwick.exe", "service"}));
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
