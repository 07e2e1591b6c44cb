/*
 * Checks how the text of a tunnels file, written in TOML, becomes either typed settings or a list
 * of error lines that carry path, line and column. Most tests hand inline text and a permission
 * mode through `parse` to `parseTunnelsFile`, while the last one writes real files and goes
 * through `loadTunnelsFile`. A good text is read back key by key from `file`; a bad one must leave
 * `file` empty and give the expected lines in `errors`. Expected positions count from 1 and depend
 * on the exact layout of the embedded text, so adding a line or a space there moves them. The
 * tests share only the path constant and the helper, and can run in any order.
 */
#include "setup/tunnels_file.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace portwick::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// In the tests that go through `parse` the text is handed over beside this path, so it serves as a
// label: it comes back in `path` and begins the expected error lines. The error cases build on the
// constant rather than repeat it.
constexpr const char* kPath = "/etc/portwick/tunnels.toml";

// The default mode is 0600 so that texts holding a token or a password are not refused for their
// permissions. Tests about permissions pass a mode of their own, or `std::nullopt` for a mode that
// is not known.
LoadedFile parse(std::string_view text, std::optional<unsigned> permissions = 0600) {
  return parseTunnelsFile(text, kPath, permissions);
}

// One text covers the shared keys, the process-wide keys and three tunnels, so the checks can show
// that each key lands in its own group. The tunnels are looked up by index, which also pins their
// order to that of the file: web, game, dns, which is not alphabetical.
TEST(TunnelsFileTest, ReadsEveryKeyInTheOrderOfTheFile) {
  const LoadedFile loaded = parse(R"(# every key at the top applies to every tunnel
server  = "127.0.0.1:9000"
token   = "s3cret"
inspect = "127.0.0.1:4040"
metrics = "127.0.0.1:9464"
log     = "json:/var/lib/portwick/events.jsonl"
host    = "127.0.0.2"
web-url = "http://127.0.0.1:3000"

[tunnels.web]
kind   = "http"
local  = 3000
domain = "app.example.com"

[tunnels.game]
kind     = "minecraft"
local    = "192.168.1.5:25565"
srv-name = "play.example.com"
srv-service = "minecraft"
srv-proto = "tcp"
app = "minecraft"
server = "edge.example.com:9000"
token = "other"

[tunnels.dns]
kind    = "udp"
local   = "[::1]:5353"
enabled = false
)");
  // ASSERT rather than EXPECT, because the next line dereferences `file`; on failure the test
  // stops here and prints the errors that explain why.
  ASSERT_TRUE(loaded.file) << ::testing::PrintToString(loaded.errors);
  const TunnelsFile& f = *loaded.file;
  EXPECT_EQ(f.path, kPath);
  // The game tunnel sets a `server` and a `token` of its own, yet the shared values must still be
  // the ones from the top of the file. Nothing is merged at this stage: both are kept side by
  // side.
  EXPECT_EQ(f.shared.server->value, "127.0.0.1:9000");
  EXPECT_EQ(f.shared.token->value, "s3cret");
  EXPECT_EQ(f.shared.host->value, "127.0.0.2");
  EXPECT_EQ(f.shared.webURL->value, "http://127.0.0.1:3000");
  EXPECT_EQ(f.process.inspect->value, "127.0.0.1:4040");
  EXPECT_EQ(f.process.metrics->value, "127.0.0.1:9464");
  EXPECT_EQ(f.process.log->value, "json:/var/lib/portwick/events.jsonl");
  ASSERT_EQ(f.tunnels.size(), 3u);

  const TunnelTable& web = f.tunnels[0];
  EXPECT_EQ(web.name, "web");
  // The position of a tunnel is the opening bracket of its table header. The extra parentheses are
  // needed because the preprocessor would otherwise split the macro argument at the comma inside
  // the braces.
  EXPECT_EQ(web.at, (Position{10, 1}));
  EXPECT_EQ(web.keys.kind->value, "http");
  EXPECT_EQ(web.keys.local->value.port, 3000);
  // A bare port leaves the host empty instead of filling in a default, so a reader of the result
  // can tell `local = 3000` from a value that names its host.
  EXPECT_EQ(web.keys.local->value.host, "");
  // Positions of keys point at the value, not at the key name: in `local  = 3000` five letters,
  // two spaces, the equals sign and a space come first, which puts the 3 in column 10.
  EXPECT_EQ(web.keys.local->at, (Position{12, 10}));
  EXPECT_EQ(web.keys.domain->value, "app.example.com");
  // A key that is not written stays unset. For `enabled` that differs from a written `false`,
  // which the dns tunnel checks further down.
  EXPECT_FALSE(web.keys.enabled);
  EXPECT_FALSE(web.keys.server);

  const TunnelTable& game = f.tunnels[1];
  EXPECT_EQ(game.name, "game");
  EXPECT_EQ(game.keys.kind->value, "minecraft");
  EXPECT_EQ(game.keys.local->value.host, "192.168.1.5");
  EXPECT_EQ(game.keys.local->value.port, 25565);
  EXPECT_EQ(game.keys.srvName->value, "play.example.com");
  EXPECT_EQ(game.keys.srvService->value, "minecraft");
  EXPECT_EQ(game.keys.srvProto->value, "tcp");
  EXPECT_EQ(game.keys.app->value, "minecraft");
  EXPECT_EQ(game.keys.server->value, "edge.example.com:9000");
  EXPECT_EQ(game.keys.token->value, "other");

  const TunnelTable& dns = f.tunnels[2];
  EXPECT_EQ(dns.name, "dns");
  // The brackets around the IPv6 address only separate it from the port: `[::1]:5353` gives the
  // host `::1` and the port 5353.
  EXPECT_EQ(dns.keys.local->value.host, "::1");
  EXPECT_EQ(dns.keys.local->value.port, 5353);
  // Presence is asserted first, since `enabled = false` must give a set key holding false. Testing
  // only the key itself would mix up "absent" and "switched off".
  ASSERT_TRUE(dns.keys.enabled);
  EXPECT_FALSE(dns.keys.enabled->value);
}

// Each case gives a whole file and the complete list of errors it must produce, so a missing,
// extra or reordered line fails as well. Several mistakes in one file are reported together: the
// case of wrong types expects five lines from a single parse.
TEST(TunnelsFileTest, EachMistakeIsOneLineWithItsPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> errors;
  };
  // Ends in a colon so that a case can go on with line and column, as in `2:8: ...`. The case
  // without any `tunnels` table has no place to point at and therefore uses the bare path.
  const std::string at = std::string(kPath) + ":";
  // Type errors point at the value, unknown or misplaced keys at the key, and missing keys at the
  // header of their table. For example `server = 9000` is reported at 1:10, where the 9 stands,
  // but `sevrer` at 1:1. A name clash points at the name inside the header: `[tunnels.` takes nine
  // columns, so `Web` is at 4:10.
  const Case cases[] = {
      {"a parse error",
       "[tunnels.web]\nkind = http\n",
       {at + "2:8: Error while parsing value: could not determine value type"}},
      // Where the parser looks for white space, some non-ASCII characters once led it astray.
      {"a character that is not white space where white space goes",
       "[tunnels.web]\nkind =\xcc\x9f \"http\"\n",
       {at + "2:7: Error while parsing value: could not determine value type"}},
      {"a tunnel defined twice",
       "[tunnels.web]\nkind = \"http\"\nlocal = 1\n[tunnels.web]\n",
       {at +
        "4:1: Error while parsing table header: cannot redefine existing table 'tunnels.web'"}},
      {"two names that differ in case",
       "[tunnels.web]\nkind = \"http\"\nlocal = 1\n[tunnels.Web]\nkind = \"tcp\"\nlocal = 2\n",
       {at + "4:10: a second tunnel named \"Web\" (the first is at line 1)"}},
      {"unknown keys, at the top and in a tunnel",
       "sevrer = \"x:1\"\n[tunnels.web]\nkind = \"http\"\nlcoal = 3000\nlocal = 3000\n",
       {at + "1:1: unknown key \"sevrer\"", at + "4:1: unknown key \"lcoal\" (tunnel \"web\")"}},
      {"wrong types",
       "server = 9000\n[tunnels.web]\nkind = 1\nlocal = true\nenabled = \"no\"\ndomain = []\n",
       {at + "1:10: server: expected a string, not an integer",
        at + "3:8: kind: expected a string, not an integer (tunnel \"web\")",
        at + "4:9: local: expected a port (3000) or \"host:port\", not a boolean (tunnel \"web\")",
        at + "5:11: enabled: expected true or false, not a string (tunnel \"web\")",
        at + "6:10: domain: expected a string, not an array (tunnel \"web\")"}},
      {"values that are not what they name",
       "[tunnels.a]\nkind = \"htp\"\nlocal = 70000\n[tunnels.b]\nkind = \"tcp\"\nlocal = "
       "\"localhost\"\nserver = \"\"\n",
       {at + "2:8: kind: \"htp\" is not a kind of tunnel: http, tcp, udp or minecraft (tunnel "
             "\"a\")",
        at + "3:9: local: port 70000 is not in 1..65535 (tunnel \"a\")",
        at + "6:9: local: \"localhost\" is not a port (3000) or \"host:port\" (tunnel \"b\")",
        at + "7:10: server: must not be empty (tunnel \"b\")"}},
      {"a missing kind and local",
       "[tunnels.web]\ndomain = \"app.example.com\"\n",
       {at + "1:1: tunnel \"web\" has no kind: http, tcp, udp or minecraft",
        at + "1:1: tunnel \"web\" has no local: a port (3000) or \"host:port\""}},
      {"keys that do not go together",
       "[tunnels.game]\nkind = \"tcp\"\nlocal = \"10.0.0.2:25565\"\nhost = \"10.0.0.3\"\ndomain = "
       "\"play.example.com\"\n",
       {at + "4:8: host: local names its host already (tunnel \"game\")",
        at + "5:10: domain: only an http tunnel has a custom domain (tunnel \"game\" is tcp)"}},
      {"keys in the wrong place",
       "kind = \"http\"\n[tunnels.web]\nkind = \"http\"\nlocal = 1\nmetrics = \"1\"\n",
       {at + "1:1: kind is a key of one tunnel: put it in its table [tunnels.NAME]",
        at + "5:1: metrics is one for every tunnel: put it at the top of the file"}},
      {"no tunnels",
       "server = \"127.0.0.1:9000\"\n",
       {std::string(kPath) + ": no tunnels: add a table [tunnels.NAME] for each"}},
      {"an empty tunnels table",
       "[tunnels]\n",
       {at + "1:2: no tunnels: add a table [tunnels.NAME] for each"}},
      {"tunnels that are not tables",
       "tunnels = 3\n",
       {at + "1:1: tunnels must be a table of tables: [tunnels.NAME]"}},
      {"a tunnel that is not a table",
       "[tunnels]\nweb = \"http 3000\"\n",
       {at + "2:1: tunnel \"web\" must be a table: [tunnels.web]"}},
      {"a name that reads badly elsewhere",
       "[tunnels.\"a b\"]\nkind = \"http\"\nlocal = 1\n",
       {at + "1:10: tunnel name \"a b\": use letters, digits, \"-\", \"_\" and \".\" (first a "
             "letter or digit), at most 64"}},
  };
  // Both halves of the result are checked: a file with any of these mistakes must give no settings
  // at all, not the part that could be read. The case name is printed because the loop itself
  // would not tell which entry failed.
  for (const Case& c : cases) {
    const LoadedFile loaded = parse(c.text);
    EXPECT_FALSE(loaded.file) << c.name;
    EXPECT_EQ(loaded.errors, c.errors) << c.name;
  }
}

// What an http tunnel reaches: every form of local, its routes, its rules.
TEST(TunnelsFileTest, ReadsWhatAnHTTPTunnelReaches) {
  const LoadedFile loaded = parse(R"([tunnels.web]
kind = "http"
local = "https://localhost:5173"
upstream-ca = "ca.pem"
upstream-insecure = false
host-header = "rewrite"
compress = true
request-headers = { add = { "X-From" = "tunnel", "A-First" = "1" }, remove = ["X-Debug"] }
response-headers = { remove = ["Server"] }

[[tunnels.web.routes]]
path = "/api/"
local = 8080
strip = true

[[tunnels.web.routes]]
path = "/files"
local = "file:site"

[tunnels.site]
kind = "http"
local = "file:///srv/www"
listing = true
dotfiles = false

[tunnels.sock]
kind = "http"
local = "unix:/run/app.sock"
)");
  ASSERT_TRUE(loaded.file) << ::testing::PrintToString(loaded.errors);
  const TunnelKeys& web = loaded.file->tunnels.at(0).keys;
  // A URL, a directory or a socket fills `upstream`, and `text()` gives its normal form. It is
  // asserted before use because the next line dereferences it.
  ASSERT_TRUE(web.local->value.upstream);
  EXPECT_EQ(web.local->value.upstream->text(), "https://localhost:5173");
  EXPECT_EQ(web.upstreamCA->value, "ca.pem");
  EXPECT_FALSE(web.upstreamInsecure->value);
  EXPECT_EQ(web.hostHeader->value, "rewrite");
  EXPECT_TRUE(web.compress->value);
  EXPECT_EQ(web.requestHeaders->value.remove, std::vector<std::string>{"X-Debug"});
  // `X-From` is written before `A-First` on purpose: a parser that kept the inline table sorted by
  // key would swap them and fail here.
  EXPECT_EQ(web.requestHeaders->value.add, (std::vector<std::pair<std::string, std::string>>{
                                               {"X-From", "tunnel"}, {"A-First", "1"}}))
      << "in the order of the file";
  EXPECT_EQ(web.responseHeaders->value.remove, std::vector<std::string>{"Server"});
  ASSERT_EQ(web.routes->value.size(), 2u);
  // The trailing slash of `/api/` is dropped when the route is read. The check for duplicate
  // routes relies on this, as `/api/` and `/api` then count as one path.
  EXPECT_EQ(web.routes->value[0].path, "/api");
  EXPECT_EQ(web.routes->value[0].local.port, 8080);
  EXPECT_TRUE(web.routes->value[0].strip);
  // A route keeps the place of its own `[[...]]` header, so a later message can name the line of
  // the first of two clashing routes.
  EXPECT_EQ(web.routes->value[0].at, (Position{11, 1}));
  EXPECT_EQ(web.routes->value[1].path, "/files");
  EXPECT_EQ(web.routes->value[1].local.upstream->text(), "file:site");
  // The second route does not write `strip`; it is a plain bool with false as its default, unlike
  // the tunnel keys, which stay unset.
  EXPECT_FALSE(web.routes->value[1].strip);
  const TunnelKeys& site = loaded.file->tunnels.at(1).keys;
  EXPECT_EQ(site.local->value.upstream->text(), "file:/srv/www");
  EXPECT_TRUE(site.listing->value);
  EXPECT_EQ(loaded.file->tunnels.at(2).keys.local->value.upstream->text(), "unix:/run/app.sock");
}

// Works like the table of general mistakes, but for upstreams, routes and header rules. Errors
// inside a route name the chain `routes: path:` and the tunnel, since a route has no name of its
// own.
TEST(TunnelsFileTest, MistakesInWhatAnHTTPTunnelReachesHaveTheirPlaces) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> errors;
  };
  const std::string at = std::string(kPath) + ":";
  const std::string web = "[tunnels.web]\nkind = \"http\"\nlocal = 3000\n";
  // A list of routes takes its position from the name in the first header: in
  // `[[tunnels.db.routes]]` thirteen characters come before `routes`, hence 5:14. A single faulty
  // route is placed at its own header or at the value that is wrong.
  const Case cases[] = {
      {"upstreams that name no service",
       "[tunnels.web]\nkind = \"http\"\nlocal = \"ftp://x:21\"\n[tunnels.b]\nkind = \"http\"\n"
       "local = \"https://localhost:8443/app\"\n",
       {at + "3:9: local: \"ftp://x:21\" is not a port (3000) or \"host:port\" (tunnel \"web\")",
        at + "6:9: local: \"localhost:8443/app\": a local service is named by its host and port "
             "alone, without a path, query or user (tunnel \"b\")"}},
      {"http keys on a tcp tunnel",
       "[tunnels.db]\nkind = \"tcp\"\nlocal = \"unix:/run/db.sock\"\ncompress = true\n"
       "[[tunnels.db.routes]]\npath = \"/\"\nlocal = 1\n",
       {at + "3:9: local: only an http tunnel reaches unix:/run/db.sock (tunnel \"db\" is tcp)",
        at + "4:1: compress: only an http tunnel has it (tunnel \"db\" is tcp)",
        at + "5:14: routes: only an http tunnel has it (tunnel \"db\" is tcp)"}},
      {"routes that are not whole",
       web + "[[tunnels.web.routes]]\npath = \"api\"\nlocal = 1\n[[tunnels.web.routes]]\n"
             "local = 2\n[[tunnels.web.routes]]\npath = \"/a?b\"\nlocal = true\nstrip = 1\n"
             "pth = \"/x\"\n",
       {at + "5:8: routes: path: \"api\" does not begin with \"/\" (tunnel \"web\")",
        at + "7:1: routes: a route needs a path (tunnel \"web\")",
        at + "10:8: routes: path: \"/a?b\": a route is a path, without a query or fragment "
             "(tunnel \"web\")",
        at + "11:9: routes: local: expected a port (3000) or \"host:port\", not a boolean (tunnel "
             "\"web\")",
        at + "12:9: routes: strip: expected true or false, not an integer (tunnel \"web\")",
        at + "13:1: routes: unknown key \"pth\" in a route: path, local or strip (tunnel "
             "\"web\")"}},
      {"two routes for one path",
       web + "[[tunnels.web.routes]]\npath = \"/api/\"\nlocal = 1\n[[tunnels.web.routes]]\n"
             "path = \"/api\"\nlocal = 2\n",
       {at + "7:1: routes: a second route for \"/api\" (the first is at line 4) (tunnel \"web\")"}},
      {"routes that are not tables",
       web + "routes = [\"/api\"]\n",
       {at + "4:10: routes: expected tables [[tunnels.NAME.routes]] with path and local (tunnel "
             "\"web\")"}},
      {"header rules that are not",
       web + "request-headers = { add = { \"Bad Name\" = \"x\" } }\nresponse-headers = { drop = "
             "[\"X\"] }\nhost-header = \"\"\n",
       {at + "4:19: request-headers: add: \"Bad Name\" is not a header field name (tunnel \"web\")",
        at + "5:20: response-headers: unknown key \"drop\": add or remove (tunnel \"web\")",
        at + "6:15: host-header: must not be empty (tunnel \"web\")"}},
      {"host beside an upstream",
       "[tunnels.web]\nkind = \"http\"\nlocal = \"https://localhost:8443\"\nhost = \"10.0.0.1\"\n",
       {at + "4:8: host: local names its host already (tunnel \"web\")"}},
  };
  for (const Case& c : cases) {
    const LoadedFile loaded = parse(c.text);
    EXPECT_FALSE(loaded.file) << c.name;
    EXPECT_EQ(loaded.errors, c.errors) << c.name;
  }
}

// A token is a secret: a file that holds one and that others may read is refused, and its
// value never shows, whatever is wrong around it.
TEST(TunnelsFileTest, ATokenInAFileThatOthersCanReadIsRefused) {
  const std::string text =
      "[tunnels.web]\nkind = \"http\"\nlocal = 1\n[tunnels.api]\nkind = \"http\"\nlocal = "
      "2\ntoken = \"s3cr3t-value\"\n";
  // Only the rights of the group and of others count: 0700 passes although the owner has every
  // bit, while 0640 and 0604 each fail through a single read bit. An unknown mode is accepted, as
  // there is nothing to judge by.
  const struct {
    std::optional<unsigned> mode;
    bool refused;
  } cases[] = {{0600, false}, {0400, false}, {0700, false},        {0640, true},
               {0604, true},  {0666, true},  {std::nullopt, false}};
  for (const auto& c : cases) {
    const LoadedFile loaded = parse(text, c.mode);
    EXPECT_EQ(!loaded.file, c.refused) << (c.mode ? *c.mode : 0);
    // The mode is dereferenced only in here, so a row with `std::nullopt` must not be marked as
    // refused.
    if (c.refused) {
      EXPECT_THAT(loaded.errors,
                  ElementsAre(std::string(kPath) + ":7:9: token: others can read this file (mode " +
                              fmt::format("{:04o}", *c.mode) +
                              "); make it its owner's alone: chmod 600 " + kPath));
    }
  }
  // Without a token the bits do not matter.
  EXPECT_TRUE(parse("[tunnels.web]\nkind = \"http\"\nlocal = 1\n", 0644).file);
  // The secret sits next to an unknown key in one text and in a string that is never closed in
  // another, where the mistake is in the very line of the token. The messages are searched for the
  // secret rather than compared, so their wording may change.
  for (const char* wrong :
       {"token = 5\n", "token = \"s3cr3t-value\"\nsevrer = 1\n", "token = \"s3cr3t-value\n"}) {
    const LoadedFile loaded = parse(std::string(wrong) + "[tunnels.web]\n", 0644);
    ASSERT_FALSE(loaded.errors.empty()) << wrong;
    for (const auto& e : loaded.errors) EXPECT_THAT(e, ::testing::Not(HasSubstr("s3cr3t"))) << e;
  }
}

// Who gets in: credentials for http tunnels, networks for every kind, the PROXY protocol for
// tcp ones; each value checked where it stands, a password never shown.
TEST(TunnelsFileTest, AccessKeysAreCheckedWhereTheyStand) {
  // `allow` mixes an IPv4 network, an IPv6 network and a single address, and `deny` also appears
  // on a minecraft tunnel: the network lists are not tied to http as the credentials are.
  const LoadedFile loaded = parse(R"([tunnels.web]
kind = "http"
local = 3000
basic-auth = ["web:correct horse", "ops:battery staple"]
pass-auth = true
allow = ["203.0.113.0/24", "2001:db8::/32", "198.51.100.7"]
deny = ["203.0.113.9"]

[tunnels.game]
kind = "minecraft"
local = 25565
proxy-protocol = 2
deny = ["::ffff:192.0.2.1"]
)");
  ASSERT_TRUE(loaded.file) << ::testing::PrintToString(loaded.errors);
  const TunnelKeys& web = loaded.file->tunnels[0].keys;
  // The expected value is built by `BasicAuth::parse` from the same two entries, so this checks
  // that the file hands them on whole and in order, including the spaces inside the passwords.
  EXPECT_EQ(web.basicAuth->value,
            *tunnel::BasicAuth::parse({"web:correct horse", "ops:battery staple"}));
  EXPECT_TRUE(web.passAuth->value);
  EXPECT_EQ(web.allow->value.size(), 3u);
  EXPECT_EQ(web.deny->value, std::vector{*net::parseAddressRange("203.0.113.9")});
  const TunnelKeys& game = loaded.file->tunnels[1].keys;
  EXPECT_EQ(game.proxyProtocol->value, 2);
  EXPECT_EQ(game.deny->value, std::vector{*net::parseAddressRange("192.0.2.1")})
      << "a mapped address is its IPv4 address";

  const std::string at = std::string(kPath) + ":";
  const struct {
    std::string keys;  // in a tunnel of kind `kind` at line 1
    std::string kind;
    std::vector<std::string> errors;
  } cases[] = {
      {"basic-auth = [\"web:short\"]\n",
       "http",
       {at + "4:14: basic-auth: entry 1 (user \"web\"): the password is shorter than 8 "
             "characters (tunnel \"t\")"}},
      {"basic-auth = \"web:correct horse\"\n",
       "http",
       {at + "4:14: basic-auth: expected an array of strings, not a string (tunnel \"t\")"}},
      {"allow = [\"10.0.0.0/8\", 7]\n",
       "tcp",
       {at + "4:9: allow: entry 2: expected a string, not an integer (tunnel \"t\")"}},
      {"deny = [\"10.0.0.300\"]\n",
       "udp",
       {at + "4:8: deny: invalid address or network \"10.0.0.300\" (tunnel \"t\")"}},
      {"allow = [\"10.0.0.0/33\"]\n",
       "udp",
       {at + "4:9: allow: prefix length 33 is longer than 32 bits in \"10.0.0.0/33\" (tunnel "
             "\"t\")"}},
      {"proxy-protocol = 3\n",
       "tcp",
       {at + "4:18: proxy-protocol: version 3 is not 1 or 2 (tunnel \"t\")"}},
      {"proxy-protocol = \"1\"\n",
       "tcp",
       {at + "4:18: proxy-protocol: expected 1 or 2, not a string (tunnel \"t\")"}},
      {"basic-auth = [\"web:correct horse\"]\npass-auth = true\nproxy-protocol = 1\n",
       "udp",
       {at + "4:14: basic-auth: only an http tunnel asks for credentials (tunnel \"t\" is udp)",
        at + "5:13: pass-auth: only an http tunnel asks for credentials (tunnel \"t\" is udp)",
        at + "6:18: proxy-protocol: only a tcp or minecraft tunnel speaks it to its local "
             "service (tunnel \"t\" is udp)"}},
  };
  for (const auto& c : cases) {
    // Kind and local are always valid here, so the appended keys are the only source of errors and
    // the expected lists can be exact.
    const LoadedFile wrong = parse("[tunnels.t]\nkind = \"" + c.kind + "\"\nlocal = 1\n" + c.keys);
    EXPECT_FALSE(wrong.file) << c.keys;
    EXPECT_EQ(wrong.errors, c.errors) << c.keys;
    for (const auto& e : wrong.errors) EXPECT_THAT(e, ::testing::Not(HasSubstr("horse"))) << e;
  }
}

// A plain password is a secret as a token is; a hash is not.
TEST(TunnelsFileTest, APlainPasswordInAFileThatOthersCanReadIsRefused) {
  // The same text is parsed twice and only the mode changes, which shows that the refusal under
  // 0644 comes from the permissions and not from the entry itself.
  const std::string plain =
      "[tunnels.web]\nkind = \"http\"\nlocal = 1\nbasic-auth = [\"web:correct horse\"]\n";
  EXPECT_TRUE(parse(plain, 0600).file);
  const LoadedFile readable = parse(plain, 0644);
  EXPECT_THAT(readable.errors,
              ElementsAre(std::string(kPath) +
                          ":4:14: basic-auth: others can read this file (mode 0644); make it its "
                          "owner's alone: chmod 600 " +
                          kPath));
#ifndef _WIN32
  // A SHA-512 hash as mkpasswd makes it ("pass word"): the file may be read.
  const std::string hashed =
      "[tunnels.web]\nkind = \"http\"\nlocal = 1\nbasic-auth = "
      "[\"web:$6$rounds=1000$saltsalt$nrkbTG/TULo0bJv7dJR0HxGm.iGVxIXV8bUeHRggjctOWeNYyrq6B6CWaV8z"
      "LK/K8.e4xVoDwEJXHPmiHieC8.\"]\n";
  const LoadedFile loaded = parse(hashed, 0644);
  EXPECT_TRUE(loaded.file) << ::testing::PrintToString(loaded.errors);
#endif
}

// Takes one path through its states in order: missing, valid, too large, then readable by others
// and private again. Each step overwrites the file of the step before, so they cannot be reordered
// freely.
TEST(TunnelsFileTest, ReadsARealFile) {
  test::TempDir dir;
  const std::string path = dir.path() + "/tunnels.toml";
  EXPECT_THAT(loadTunnelsFile(path).errors, ElementsAre(path + ": no such file"));
  test::writeFile(path, "[tunnels.web]\nkind = \"http\"\nlocal = 8080\n");
  const LoadedFile loaded = loadTunnelsFile(path);
  ASSERT_TRUE(loaded.file) << ::testing::PrintToString(loaded.errors);
  EXPECT_EQ(loaded.file->tunnels.at(0).keys.local->value.port, 8080);
  // One byte over the limit is the smallest size that must fail. The content is a single long TOML
  // comment, so no syntax error can take the place of the message about the size.
  test::writeFile(path, std::string(kMaxTunnelsFileBytes + 1, '#'));
  EXPECT_THAT(loadTunnelsFile(path).errors, ElementsAre(HasSubstr("file is larger than")));
#ifndef _WIN32
  // Here the mode is not passed in but must be read from the file system by `loadTunnelsFile`. It
  // is set explicitly after writing, since the mode of a new file depends on the umask of whoever
  // runs the test.
  test::writeFile(path, "token = \"t\"\n[tunnels.web]\nkind = \"http\"\nlocal = 8080\n");
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  EXPECT_THAT(loadTunnelsFile(path).errors, ElementsAre(HasSubstr(":1:9: token: others can read")));
  // The content stays as it is; narrowing the mode to 0600 alone must make the same file load.
  std::filesystem::permissions(path, std::filesystem::perms(0600));
  EXPECT_TRUE(loadTunnelsFile(path).file);
#endif
}

}  // namespace
}  // namespace portwick::setup
