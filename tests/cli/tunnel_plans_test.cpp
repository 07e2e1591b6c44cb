// The tunnels file turned into what runs: each option from the tunnel's key, else the top's,
// else the variable, else the stored setting, else the default, as the tunnel commands
// choose them.
#include "cli/tunnel_plans.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/test_support.hpp"

namespace portwick::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The variables a tunnel command reads, all unset for the test unless it sets them.
class TunnelPlansTest : public ::testing::Test {
 protected:
  TunnelPlansTest() {
    for (const char* name :
         {"PORTWICK_SERVER", "PORTWICK_TOKEN", "PORTWICK_LOCAL_HOST", "PORTWICK_WEB_URL",
          "PORTWICK_INSPECT", "PORTWICK_METRICS", "PORTWICK_LOG", "PORTWICK_LOG_QUERY",
          "PORTWICK_TUNNELS", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
          "NO_PROXY"}) {
      unset_.push_back(std::make_unique<test::ScopedEnv>(name, nullptr));
    }
  }

  setup::Reloaded load(const std::string& text, std::vector<std::string> names = {}) {
    test::writeFile(path_, text);
#ifndef _WIN32
    std::filesystem::permissions(path_, std::filesystem::perms(0600));
#endif
    return planFromFile(path_, stored_, names);
  }
  // The one tunnel's plan of `text`.
  setup::TunnelPlan only(const std::string& text) {
    auto loaded = load(text);
    EXPECT_TRUE(loaded.plan) << ::testing::PrintToString(loaded.errors);
    if (!loaded.plan || loaded.plan->tunnels.size() != 1) return {};
    return loaded.plan->tunnels[0];
  }

  test::TempDir dir_;
  std::string path_ = dir_.path() + "/tunnels.toml";
  account::StoredConfig stored_{"http://127.0.0.1:8080", "stored.example.com:9000", "stored-tok"};
  std::vector<std::unique_ptr<test::ScopedEnv>> unset_;
};

TEST_F(TunnelPlansTest, EachOptionComesFromTheFirstThatGivesIt) {
  const struct {
    const char* top;     // the key at the top, or nullptr
    const char* own;     // the tunnel's key, or nullptr
    const char* env;     // PORTWICK_SERVER, or nullptr
    std::string server;  // what the tunnel uses
  } cases[] = {
      {"top.example.com:1", "own.example.com:2", "env.example.com:3", "own.example.com:2"},
      {"top.example.com:1", nullptr, "env.example.com:3", "top.example.com:1"},
      {nullptr, nullptr, "env.example.com:3", "env.example.com:3"},
      {nullptr, nullptr, nullptr, "stored.example.com:9000"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("PORTWICK_SERVER", c.env);
    std::string text;
    if (c.top) text += "server = \"" + std::string(c.top) + "\"\n";
    text += "[tunnels.web]\nkind = \"http\"\nlocal = 3000\n";
    if (c.own) text += "server = \"" + std::string(c.own) + "\"\n";
    EXPECT_EQ(only(text).cfg.ServerAddr, c.server) << text;
  }
}

TEST_F(TunnelPlansTest, EveryKeyReachesTheTunnelsConfiguration) {
  test::ScopedEnv token("PORTWICK_TOKEN", "env-tok");
  test::ScopedEnv host("PORTWICK_LOCAL_HOST", "10.0.0.9");
  test::ScopedEnv webURL("PORTWICK_WEB_URL", "http://env.example.com:3000");
  auto loaded = load(R"(host = "10.0.0.1"
[tunnels.web]
kind = "http"
local = 3000
domain = "app.example.com"
token = "own-tok"
web-url = "http://own.example.com"
[tunnels.game]
kind = "minecraft"
local = 25565
srv-name = "play.example.com"
host = "::1"
[tunnels.chat]
kind = "tcp"
local = "127.0.0.3:5222"
app = "xmpp-client"
srv-proto = "udp"
[tunnels.voice]
kind = "udp"
local = 9987
srv-service = "ts3"
srv-proto = "udp"
enabled = false
)");
  ASSERT_TRUE(loaded.plan) << ::testing::PrintToString(loaded.errors);
  const auto& t = loaded.plan->tunnels;
  ASSERT_EQ(t.size(), 4u);
  const tunnel::Config& web = t[0].cfg;
  EXPECT_EQ(t[0].kind, "http");
  EXPECT_EQ(web.Proto, "http");
  EXPECT_EQ(web.LocalAddr, "10.0.0.1:3000") << "the top's host over the variable";
  EXPECT_EQ(web.Token, "own-tok");
  EXPECT_EQ(web.WebURL, "http://own.example.com");
  EXPECT_EQ(web.CustomDomain, "app.example.com");
  const tunnel::Config& game = t[1].cfg;
  EXPECT_EQ(t[1].kind, "minecraft");
  EXPECT_EQ(game.Proto, "tcp");
  EXPECT_EQ(game.LocalAddr, "[::1]:25565");
  EXPECT_EQ(game.Token, "env-tok");
  EXPECT_EQ(game.WebURL, "http://env.example.com:3000");
  EXPECT_EQ(game.AppProfile, "minecraft");
  EXPECT_EQ(game.SRVName, "play.example.com");
  EXPECT_EQ(game.SRVService, "minecraft");
  EXPECT_EQ(game.SRVProto, "tcp");
  const tunnel::Config& chat = t[2].cfg;
  EXPECT_EQ(chat.LocalAddr, "127.0.0.3:5222") << "local's own host over every other";
  EXPECT_EQ(chat.AppProfile, "xmpp-client");
  EXPECT_EQ(chat.SRVService, "xmpp-client");
  EXPECT_EQ(chat.SRVProto, "tcp") << "a profile's labels, as with --app";
  EXPECT_EQ(t[3].cfg.SRVService, "ts3");
  EXPECT_EQ(t[3].cfg.SRVProto, "udp");
  EXPECT_EQ(std::vector<bool>({t[0].run, t[1].run, t[2].run, t[3].run}),
            std::vector<bool>({true, true, true, false}));
  EXPECT_EQ(
      describePlan(*loaded.plan),
      "web    http       10.0.0.1:3000   stored.example.com:9000  app.example.com  enabled\n"
      "game   minecraft  [::1]:25565     stored.example.com:9000  -                enabled\n"
      "chat   tcp        127.0.0.3:5222  stored.example.com:9000  -                enabled\n"
      "voice  udp        10.0.0.1:9987   stored.example.com:9000  -                disabled\n");

  // Named tunnels run, and only they, enabled or not.
  auto named = load(test::readFile(path_), {"voice", "web"});
  ASSERT_TRUE(named.plan);
  EXPECT_EQ(std::vector<bool>({named.plan->tunnels[0].run, named.plan->tunnels[1].run,
                               named.plan->tunnels[2].run, named.plan->tunnels[3].run}),
            std::vector<bool>({true, false, false, true}));
  EXPECT_THAT(load(test::readFile(path_), {"web", "nope"}).errors,
              ElementsAre(path_ + ": no tunnel named \"nope\""));
}

TEST_F(TunnelPlansTest, TheCompanionsKeysOverTheirVariables) {
  test::ScopedEnv metrics("PORTWICK_METRICS", "127.0.0.1:9999");
  test::ScopedEnv inspect("PORTWICK_INSPECT", "1");
  test::ScopedEnv log("PORTWICK_LOG", "json");
  const std::string tunnel = "[tunnels.web]\nkind = \"http\"\nlocal = 3000\n";
  auto fromVariables = load(tunnel);
  ASSERT_TRUE(fromVariables.plan);
  const setup::SharedPlan& v = fromVariables.plan->shared;
  EXPECT_EQ(v.metrics, (http::ListenAddress{"127.0.0.1:9999", 0}));
  EXPECT_EQ(v.inspect, (inspect::InspectAddress{"127.0.0.1:4040", inspect::kDefaultAlternatives}));
  ASSERT_TRUE(v.log);
  EXPECT_EQ(v.log->path, "");
  EXPECT_EQ(v.logSource, "PORTWICK_LOG");

  auto fromFile =
      load("metrics = \"1\"\ninspect = \"\"\nlog = \"json:/var/log/p.jsonl\"\n" + tunnel);
  ASSERT_TRUE(fromFile.plan);
  const setup::SharedPlan& f = fromFile.plan->shared;
  EXPECT_EQ(f.metrics,
            (http::ListenAddress{"127.0.0.1:9464", observe::kDefaultMetricsAlternatives}));
  EXPECT_FALSE(f.inspect) << "an empty key turns it off";
  ASSERT_TRUE(f.log);
  EXPECT_EQ(f.log->path, "/var/log/p.jsonl");
  EXPECT_EQ(f.logSource, path_ + ":3:7: log");

  EXPECT_THAT(load("log = \"text\"\n" + tunnel).errors,
              ElementsAre(path_ + ":1:7: log is \"text\": use json (standard error) or json:FILE"));
}

TEST_F(TunnelPlansTest, WhatTheEnvironmentCannotMakeUpIsAnErrorBeforeAnythingRuns) {
  stored_.Token = "";
  const std::string text =
      "[tunnels.web]\nkind = \"http\"\nlocal = 3000\n[tunnels.off]\nkind = \"tcp\"\nlocal = "
      "22\nenabled = false\n";
  EXPECT_THAT(load(text).errors,
              ElementsAre(path_ + ":1:1: tunnel \"web\": token is required: a token key, "
                                  "PORTWICK_TOKEN or portwick login"))
      << "a tunnel that is not to run needs none";
  stored_.Token = "tok";
  test::ScopedEnv proxy("https_proxy", "socks4://127.0.0.1:1080");
  EXPECT_THAT(load(text).errors, ElementsAre("https_proxy: unsupported proxy scheme \"socks4\""));
}

TEST_F(TunnelPlansTest, TheFileIsTheFlagsElseTheVariablesElseTheSettingsFolders) {
  EXPECT_EQ(*tunnelsFilePath("/etc/portwick/tunnels.toml"), "/etc/portwick/tunnels.toml");
  {
    test::ScopedEnv named("PORTWICK_TUNNELS", "/srv/tunnels.toml");
    EXPECT_EQ(*tunnelsFilePath(""), "/srv/tunnels.toml");
    EXPECT_EQ(*tunnelsFilePath("mine.toml"), "mine.toml");
  }
#ifndef _WIN32
  test::ScopedEnv config("XDG_CONFIG_HOME", dir_.path().c_str());
  EXPECT_EQ(*tunnelsFilePath(""), dir_.path() + "/portwick/tunnels.toml");
#endif
}

}  // namespace
}  // namespace portwick::cli
