// The tunnels file turned into what runs: each option from the tunnel's key, else the top's,
// else the variable, else the stored setting, else the default, as the tunnel commands
// choose them.
#include "cli/tunnel_plans.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/paths.hpp"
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

// Who gets in reaches the sessions' configurations, and a reload that changes it restarts
// that tunnel alone.
TEST_F(TunnelPlansTest, AccessKeysReachTheConfigurationAndAChangeRestartsTheTunnel) {
  test::ScopedEnv token("PORTWICK_TOKEN", "env-tok");
  const std::string text = R"([tunnels.web]
kind = "http"
local = 3000
basic-auth = ["web:correct horse"]
pass-auth = true
allow = ["203.0.113.0/24"]
deny = ["203.0.113.9"]
[tunnels.game]
kind = "minecraft"
local = 25565
proxy-protocol = 1
[tunnels.dns]
kind = "udp"
local = 5353
)";
  auto before = load(text);
  ASSERT_TRUE(before.plan) << ::testing::PrintToString(before.errors);
  const auto& t = before.plan->tunnels;
  EXPECT_EQ(t[0].cfg.Auth, *tunnel::BasicAuth::parse({"web:correct horse"}));
  EXPECT_TRUE(t[0].cfg.PassAuth);
  EXPECT_EQ(t[0].cfg.Addresses, *net::AddressRules::parse({"203.0.113.0/24"}, {"203.0.113.9"}));
  EXPECT_EQ(t[0].cfg.ProxyProtocol, 0);
  EXPECT_EQ(t[1].cfg.ProxyProtocol, 1);
  EXPECT_TRUE(t[2].cfg.Auth.empty());
  EXPECT_TRUE(t[2].cfg.Addresses.empty());

  std::string changed = text;
  changed.replace(changed.find("correct horse"), 13, "battery staple");
  changed.replace(changed.find("proxy-protocol = 1"), 18, "proxy-protocol = 2");
  changed += "deny = [\"192.0.2.1\"]\n";
  auto after = load(changed);
  ASSERT_TRUE(after.plan) << ::testing::PrintToString(after.errors);
  const setup::PlanChanges changes = setup::compare(before.plan->tunnels, after.plan->tunnels);
  EXPECT_EQ(changes.restarted, (std::vector<std::string>{"web", "game", "dns"}));
  EXPECT_EQ(setup::compare(before.plan->tunnels, load(text).plan->tunnels).unchanged,
            (std::vector<std::string>{"web", "game", "dns"}));
}

// What an http tunnel reaches goes into its configuration: its upstream in place of its
// local address, the paths of the file taken from the file's folder, the options each kind
// uses, the routes in the order they are matched; config check lists them in that order.
TEST_F(TunnelPlansTest, WhatAnHTTPTunnelReachesReachesItsConfiguration) {
#ifdef _WIN32
  const std::string root = "C:/";  // absolute there: with its drive
#else
  const std::string root = "/";
#endif
  auto inFolder = [&](const std::string& rest) {
    return platform::utf8FromPath((std::filesystem::path(dir_.path()) / rest).lexically_normal());
  };
  auto loaded = load(fmt::format(R"(token = "t"
[tunnels.web]
kind = "http"
local = "https://localhost:5173"
upstream-ca = "certs/ca.pem"
listing = true
host-header = "rewrite"
compress = true
request-headers = {{ add = {{ "X-From" = "tunnel" }}, remove = ["X-Debug"] }}
response-headers = {{ add = {{ "X-Frame-Options" = "DENY" }} }}
[[tunnels.web.routes]]
path = "/api/"
local = 8080
strip = true
[[tunnels.web.routes]]
path = "/api/v2"
local = "unix:{}run/v2.sock"
[[tunnels.web.routes]]
path = "/static"
local = "file:site"
[tunnels.plain]
kind = "http"
local = "http://localhost:3000"
)",
                                 root));
  ASSERT_TRUE(loaded.plan) << ::testing::PrintToString(loaded.errors);
  const tunnel::Config& web = loaded.plan->tunnels.at(0).cfg;
  EXPECT_EQ(web.LocalAddr, "https://localhost:5173");
  ASSERT_TRUE(web.Reach.upstream);
  EXPECT_EQ(web.Reach.upstream->trust.caFile, inFolder("certs/ca.pem"));
  EXPECT_FALSE(web.Reach.upstream->listing) << "a folder's option, not a service's";
  ASSERT_EQ(web.Reach.routes.size(), 3u);
  EXPECT_EQ(web.Reach.routes[0].path, "/api/v2");
  EXPECT_EQ(web.Reach.routes[0].upstream.text(), "unix:" + root + "run/v2.sock");
  EXPECT_EQ(web.Reach.routes[1].path, "/static");
  EXPECT_EQ(web.Reach.routes[1].upstream.kind, http::UpstreamKind::Folder);
  EXPECT_EQ(web.Reach.routes[1].upstream.address, inFolder("site"));
  EXPECT_TRUE(web.Reach.routes[1].upstream.listing);
  EXPECT_EQ(web.Reach.routes[2].path, "/api");
  EXPECT_EQ(web.Reach.routes[2].upstream.text(), "127.0.0.1:8080");
  EXPECT_TRUE(web.Reach.routes[2].strip);
  EXPECT_EQ(web.Reach.hostHeader, "rewrite");
  EXPECT_TRUE(web.Reach.compress);
  EXPECT_EQ(web.Reach.requestHeaders.remove, std::vector<std::string>{"X-Debug"});
  EXPECT_EQ(web.Reach.responseHeaders.add.at(0).first, "X-Frame-Options");
  const tunnel::Config& plain = loaded.plan->tunnels.at(1).cfg;
  EXPECT_EQ(plain.LocalAddr, "localhost:3000");
  EXPECT_TRUE(plain.Reach.plain()) << "http:// is the plain local address it always was";
  EXPECT_NE(describePlan(*loaded.plan).find("\n  /static  file:" + inFolder("site") + "\n"),
            std::string::npos);

  auto listed = load(fmt::format(R"(token = "t"
[tunnels.web]
kind = "http"
local = "https://localhost:5173"
[[tunnels.web.routes]]
path = "/api/"
local = 8080
strip = true
[[tunnels.web.routes]]
path = "/api/v2"
local = "unix:{0}run/v2.sock"
[[tunnels.web.routes]]
path = "/static"
local = "file:{0}srv/www"
[tunnels.plain]
kind = "http"
local = "http://localhost:3000"
)",
                                 root));
  ASSERT_TRUE(listed.plan) << ::testing::PrintToString(listed.errors);
  EXPECT_EQ(describePlan(*listed.plan),
            "web    http  https://localhost:5173  stored.example.com:9000  -  enabled\n"
            "  /api/v2  unix:" +
                root +
                "run/v2.sock\n"
                "  /static  file:" +
                root +
                "srv/www\n"
                "  /api     127.0.0.1:8080          strip\n"
                "  /        https://localhost:5173\n"
                "plain  http  localhost:3000          stored.example.com:9000  -  enabled\n");
}

// A reload restarts a tunnel whose reach or rules changed, and only such a one.
TEST_F(TunnelPlansTest, AChangeOfWhatATunnelReachesRestartsIt) {
  const std::string base = "token = \"t\"\n[tunnels.web]\nkind = \"http\"\nlocal = 3000\n";
  const setup::TunnelPlan before = only(base);
  for (const std::string change :
       {"compress = true\n", "host-header = \"rewrite\"\n",
        "request-headers = { remove = [\"X\"] }\n", "response-headers = { remove = [\"X\"] }\n",
        "[[tunnels.web.routes]]\npath = \"/a\"\nlocal = 1\n"}) {
    EXPECT_NE(only(base + change), before) << change;
  }
  EXPECT_EQ(only(base + "upstream-insecure = true\n"), before)
      << "no https:// upstream: nothing it reaches changed";
  const std::string tls =
      "token = \"t\"\n[tunnels.web]\nkind = \"http\"\nlocal = \"https://localhost:1\"\n";
  EXPECT_NE(only(tls + "upstream-insecure = true\n"), only(tls));
  EXPECT_NE(only(tls + "upstream-ca = \"ca.pem\"\n"), only(tls));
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
