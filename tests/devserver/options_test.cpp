/*
 * Feeds argument lists to parseOptions and checks the outcome, which is either a parsed value or
 * an error with readable text. A parsed value carries the options beside a help flag, so asking
 * for help counts as success and not as an error. The tests share no state and may run in any
 * order. Flag names, defaults and error fragments are matched as literal text, so rewording one of
 * them means changing it here too.
 */
#include "options.hpp"

#include <gtest/gtest.h>

namespace portwick::devserver {
namespace {

using namespace std::chrono_literals;

TEST(DevServerOptionsTest, DefaultsMatchADevelopmentBuildOfTheClient) {
  auto inv = parseOptions({});
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_FALSE(inv->help);
  EXPECT_EQ(inv->options.controlAddr, "127.0.0.1:9000");
  EXPECT_EQ(inv->options.apiAddr, "127.0.0.1:8080");
  EXPECT_EQ(inv->options.webAddr, "127.0.0.1:3000");
  EXPECT_EQ(inv->options.token, "dev");
  EXPECT_EQ(inv->options.publicHost, "127.0.0.1");
}

TEST(DevServerOptionsTest, ReadsEachFormOfFlag) {
  // One or two dashes, and a value after = or in the next argument, are all accepted; --quiet
  // takes no value.
  auto inv = parseOptions({"--control=127.0.0.1:0", "-api", "127.0.0.1:0", "--web", "[::1]:0",
                           "--token=secret", "--http-timeout", "500ms", "--attach-timeout=3s",
                           "--udp-idle", "7", "--max-body", "2M", "--max-message=64K", "--quiet",
                           "--srv-domain", "play.example.com", "--body-timeout", "2s"});
  ASSERT_TRUE(inv) << inv.error().text();
  const auto& o = inv->options;
  EXPECT_EQ(o.controlAddr, "127.0.0.1:0");
  EXPECT_EQ(o.apiAddr, "127.0.0.1:0");
  EXPECT_EQ(o.webAddr, "[::1]:0");
  EXPECT_EQ(o.token, "secret");
  EXPECT_EQ(o.httpTimeout, 500ms);
  EXPECT_EQ(o.attachTimeout, 3s);
  // A bare number counts as seconds, so "7" gives 7s, while "500ms" and "3s" bring their own unit.
  EXPECT_EQ(o.udpIdle, 7s);
  // Size suffixes are binary: 2M is 2 << 20 = 2097152 bytes, and 64K is 64 << 10 = 65536.
  EXPECT_EQ(o.maxBody, 2u << 20);
  EXPECT_EQ(o.maxMessage, 64u << 10);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.srvDomain, "play.example.com");
  EXPECT_EQ(o.bodyTimeout, 2s);
}

TEST(DevServerOptionsTest, RefusesBadInputNamingTheFlag) {
  const struct {
    std::vector<std::string> args;
    // A fragment looked up in the error text, so rows that give just the flag leave the rest of
    // the wording free. Errors name the flag with one dash even when it was typed with two.
    std::string error;
  } cases[] = {
      {{"--nope"}, "unknown flag -nope"},
      {{"--control"}, "flag needs an argument: -control"},
      {{"--control", "9000"}, "-control"},
      {{"--control", "host:port"}, "-control"},
      {{"--control", ":9000"}, "-control"},
      {{"--http-timeout", "soon"}, "-http-timeout"},
      {{"--http-timeout", "0"}, "-http-timeout"},
      {{"--max-body", "-1"}, "-max-body"},
      {{"--token="}, "-token"},
      {{"stray"}, "unexpected argument \"stray\""},
  };
  for (const auto& c : cases) {
    auto inv = parseOptions(c.args);
    ASSERT_FALSE(inv) << c.args.front();
    EXPECT_NE(inv.error().text().find(c.error), std::string::npos)
        << c.args.front() << ": " << inv.error().text();
  }
}

TEST(DevServerOptionsTest, HelpListsEveryAddressWithItsDefault) {
  auto inv = parseOptions({"--help"});
  ASSERT_TRUE(inv);
  EXPECT_TRUE(inv->help);
  // The parse result just carries a flag; the text comes from this separate call and is searched
  // piece by piece, which leaves layout and order free.
  const std::string help = helpText();
  for (const char* needle :
       {"--control <host:port>", "(default 127.0.0.1:9000)", "--api <host:port>",
        "(default 127.0.0.1:8080)", "--web <host:port>", "(default 127.0.0.1:3000)",
        "--token <token>", "(default dev)", "--public-host", "--http-timeout", "--help"}) {
    EXPECT_NE(help.find(needle), std::string::npos) << needle << " missing from\n" << help;
  }
}

}  // namespace
}  // namespace portwick::devserver
