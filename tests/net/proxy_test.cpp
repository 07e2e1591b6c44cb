// The proxy's pure parts: its URL, the variables that name it, NO_PROXY, and the CONNECT
// and SOCKS5 messages.
#include <gtest/gtest.h>

#include <map>

#include "net/http_connect.hpp"
#include "net/no_proxy.hpp"
#include "net/proxy_env.hpp"
#include "net/proxy_tls.hpp"
#include "net/proxy_url.hpp"
#include "net/socks5.hpp"

namespace portwick::net {
namespace {

TEST(ProxyURLTest, Parses) {
  struct Case {
    std::string text;
    Proxy want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8888", {ProxyScheme::HTTP, "127.0.0.1", 8888, std::nullopt, ""}},
      // No scheme is an HTTP proxy; no port is 1080, as curl has it, whatever the scheme.
      {"127.0.0.1:3128", {ProxyScheme::HTTP, "127.0.0.1", 3128, std::nullopt, ""}},
      {"proxy.example.com", {ProxyScheme::HTTP, "proxy.example.com", 1080, std::nullopt, ""}},
      {"HTTP://Proxy.example.com:80/",
       {ProxyScheme::HTTP, "Proxy.example.com", 80, std::nullopt, ""}},
      {"https://proxy.example.com",
       {ProxyScheme::HTTPS, "proxy.example.com", 443, std::nullopt, ""}},
      {"socks5://u:p@127.0.0.1", {ProxyScheme::SOCKS5, "127.0.0.1", 1080, "u", "p"}},
      {"SOCKS5H://[::1]:1081", {ProxyScheme::SOCKS5H, "::1", 1081, std::nullopt, ""}},
      {"http://user%40corp:p%40ss%3Aw%2Frd@10.0.0.1:8080/path?x#y",
       {ProxyScheme::HTTP, "10.0.0.1", 8080, "user@corp", "p@ss:w/rd"}},
      {"http://user@proxy:1", {ProxyScheme::HTTP, "proxy", 1, "user", ""}},
      {"http://:secret@proxy:1", {ProxyScheme::HTTP, "proxy", 1, "", "secret"}},
      {"http://proxy:", {ProxyScheme::HTTP, "proxy", 1080, std::nullopt, ""}},
  };
  for (const auto& c : cases) {
    auto p = parseProxyURL(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().text();
    EXPECT_EQ(*p, c.want) << c.text << " read as " << p->display();
  }
}

TEST(ProxyURLTest, RefusesWithoutRepeatingTheText) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks4://proxy:1080", "unsupported proxy scheme \"socks4\""},
      {"FTP://proxy", "unsupported proxy scheme \"ftp\""},
      {"http://:8080", "no host in the proxy URL"},
      {"http://u:secret@", "no host in the proxy URL"},
      {"http://proxy:0", "invalid port in the proxy URL"},
      {"http://proxy:65536", "invalid port in the proxy URL"},
      {"http://proxy:8o", "invalid port in the proxy URL"},
      {"http://[::1]x", "invalid port in the proxy URL"},
      {"http://[::1", "invalid IPv6 address in the proxy URL"},
      {"http://u:se%zzret@proxy:1", "invalid URL escape in the proxy URL's user or password"},
  };
  for (const auto& [text, want] : cases) {
    auto p = parseProxyURL(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().text(), want) << text;
  }
}

TEST(ProxyURLTest, DisplayNeverShowsThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@127.0.0.1:8888", "http://user@127.0.0.1:8888"},
      {"u%20x:secret@proxy", "http://u%20x@proxy:1080"},
      {"socks5h://[::1]:1081", "socks5h://[::1]:1081"},
      {"Socks5://:secret@proxy:1", "socks5://@proxy:1"},
  };
  for (const auto& [text, want] : cases) {
    auto p = parseProxyURL(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->display(), want);
  }
}

TEST(ProxyEnvironmentTest, ReadsTheVariablesInCurlsOrder) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    Vars vars;
    ProxyEnvironment want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HTTPS_PROXY", "a"}}, {"HTTPS_PROXY", "a", ""}},
      {{{"https_proxy", "a"}, {"HTTPS_PROXY", "b"}}, {"https_proxy", "a", ""}},
      // Set but empty counts as unset.
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "b"}}, {"HTTPS_PROXY", "b", ""}},
      {{{"ALL_PROXY", "c"}, {"HTTPS_PROXY", "b"}}, {"HTTPS_PROXY", "b", ""}},
      {{{"all_proxy", "c"}, {"ALL_PROXY", "d"}}, {"all_proxy", "c", ""}},
      {{{"ALL_PROXY", "d"}}, {"ALL_PROXY", "d", ""}},
      // The connections are not plain HTTP: the http_proxy variables do not apply.
      {{{"http_proxy", "x"}, {"HTTP_PROXY", "y"}}, {}},
      {{{"no_proxy", "a"}, {"NO_PROXY", "b"}}, {"", "", "a"}},
      {{{"no_proxy", ""}, {"NO_PROXY", "b"}, {"ALL_PROXY", "d"}}, {"ALL_PROXY", "d", "b"}},
  };
  for (const auto& c : cases) {
    const auto env = readProxyEnvironment([&](const char* name) -> const char* {
      const auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(env, c.want) << "got " << env.variable << "=" << env.proxy << ", no " << env.noProxy;
  }
}

TEST(ProxyForTest, ChoosesTheProxyForTheServer) {
  struct Case {
    ProxyEnvironment env;
    std::string addr;
    std::string want;  // the proxy's display, "direct", or the error
  };
  const Case cases[] = {
      {{}, "127.0.0.1:9000", "direct"},
      {{"HTTPS_PROXY", "http://u:secret@proxy:3128", ""}, "127.0.0.1:9000", "http://u@proxy:3128"},
      {{"ALL_PROXY", "socks5h://proxy", "example.com"}, "127.0.0.1:9000", "socks5h://proxy:1080"},
      {{"HTTPS_PROXY", "http://proxy:3128", "127.0.0.0/8"}, "127.0.0.1:9000", "direct"},
      {{"HTTPS_PROXY", "http://proxy:3128", ".example.com"}, "control.example.com:9000", "direct"},
      // An empty host is localhost.
      {{"HTTPS_PROXY", "http://proxy:3128", "localhost"}, ":9000", "direct"},
      // A host that NO_PROXY exempts never reads the proxy's URL.
      {{"HTTPS_PROXY", "ftp://proxy", "*"}, "127.0.0.1:9000", "direct"},
      {{"HTTPS_PROXY", "ftp://proxy", ""},
       "127.0.0.1:9000",
       "HTTPS_PROXY: unsupported proxy scheme \"ftp\""},
      {{"all_proxy", "https://u:secret@proxy", ""}, "127.0.0.1:9000", "https://u@proxy:443"},
  };
  for (const auto& c : cases) {
    auto chosen = proxyFor(c.env, c.addr);
    const std::string got = !chosen   ? chosen.error().text()
                            : *chosen ? (*chosen)->display()
                                      : "direct";
    EXPECT_EQ(got, c.want) << c.env.variable << "=" << c.env.proxy << " for " << c.addr;
  }
}

TEST(NoProxyTest, MatchesAsCurlReadsTheList) {
  struct Case {
    std::string list, host;
    bool match;
  };
  const Case cases[] = {
      {"*", "a.example.com", true},
      {"*,foo", "a.example.com", false},  // "*" alone or not at all
      {" * ", "a.example.com", false},
      {"", "example.com", false},
      {"example.com", "example.com", true},
      {"example.com", "a.example.com", true},
      {".example.com", "example.com", true},
      {".example.com", "a.b.example.com", true},
      {"example.com.", "example.com", true},
      {"example.com", "a.example.com.", true},
      {"EXAMPLE.com", "a.Example.COM", true},
      {"ample.com", "example.com", false},
      {"*.example.com", "a.example.com", false},
      {"example.com:9000", "example.com", false},
      {"foo example.com", "a.example.com", true},
      {"foo, ,\texample.com", "a.example.com", true},
      {"foo,bar", "a.example.com", false},
      {"127.0.0.0/8", "127.0.0.5", true},
      {"127.0.0.1", "127.0.0.5", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/24", "127.0.1.5", false},
      {"127.0.0.0/33", "127.0.0.5", false},
      {"10.0.0.0/x", "10.0.0.1", false},
      {"127.0.0.5.", "127.0.0.5", false},
      {"0.0.0.0/0", "127.0.0.5", true},
      // Names and addresses never match each other: no lookup is made.
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "localhost", false},
      {"::1", "::1", true},
      {"::1", "[0:0::1]", true},
      {"::1/128", "::1", true},
      {"::/0", "::1", true},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fec0::1", false},
      {"127.0.0.0/8", "::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.match) << '"' << c.list << "\" for " << c.host;
  }
}

TEST(HTTPConnectTest, RequestCarriesBasicCredentials) {
  Proxy plain{ProxyScheme::HTTP, "proxy", 3128, std::nullopt, ""};
  EXPECT_EQ(connect::request("127.0.0.1:9000", plain),
            "CONNECT 127.0.0.1:9000 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n");
  Proxy withUser{ProxyScheme::HTTP, "proxy", 3128, "user", "p@ss"};
  EXPECT_EQ(connect::request("[::1]:9000", withUser),
            "CONNECT [::1]:9000 HTTP/1.1\r\nHost: [::1]:9000\r\n"
            "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
}

TEST(HTTPConnectTest, FindsTheEndOfTheReplyHead) {
  struct Case {
    std::string bytes;
    std::size_t from;
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nrest", 0, 19},
      {"HTTP/1.0 200 OK\n\nrest", 0, 17},
      {"HTTP/1.1 200 OK\r\nVia: x\r\n\r\n", 0, 27},
      {"HTTP/1.1 200 OK\r\nVia: x\r\n\r\n", 17, 27},
      {"HTTP/1.1 200 OK\r\n", 0, std::nullopt},
      {"HTTP/1.1 200 OK\r\nVia: x\r\n\r", 0, std::nullopt},
      {"\r\n\r\n", 0, 4},  // the first line is the status line, even when empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect::headEnd(c.bytes, c.from), c.end) << c.bytes;
  }
}

TEST(HTTPConnectTest, ReadsTheStatus) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 204\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "407 Proxy Authentication Required"},
      {"HTTP/1.1 502\r\n\r\n", "502"},
      {"HTTP/1.0 403 Access violation\n\n", "403 Access violation"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed reply from the proxy"},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed reply from the proxy"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed reply from the proxy"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed reply from the proxy"},
  };
  for (const auto& [head, want] : cases) {
    const auto refused = connect::refusal(head);
    EXPECT_EQ(refused ? refused->text() : "", want) << head;
  }
}

TEST(HTTPConnectTest, TellsInterimAnswers) {
  const std::pair<std::string, bool> cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", true},
      {"HTTP/1.1 102 Processing\r\n\r\n", true},
      {"HTTP/1.1 103\r\n\r\n", true},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false},
      {"HTTP/1.1 200 Connection established\r\n\r\n", false},
      {"HTTP/1.1 1000 OK\r\n\r\n", false},
      {"SSH-2.0-OpenSSH\r\n\r\n", false},
  };
  for (const auto& [head, interim] : cases) EXPECT_EQ(connect::isInterim(head), interim) << head;
}

TEST(SOCKS5Test, Messages) {
  using namespace std::string_literals;
  EXPECT_EQ(socks5::greeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(socks5::greeting(true), "\x05\x02\x00\x02"s);
  EXPECT_EQ(*socks5::passwordRequest("u ser", "p@ss"), "\x01\x05u ser\x04p@ss"s);
  EXPECT_EQ(*socks5::passwordRequest("", ""), "\x01\x00\x00"s);
  EXPECT_FALSE(socks5::passwordRequest("u", std::string(256, 'p')));
  EXPECT_EQ(*socks5::connectRequest("127.0.0.1", 9000),
            "\x05\x01\x00\x01\x7f\x00\x00\x01\x23\x28"s);
  EXPECT_EQ(*socks5::connectRequest("::1", 443),
            "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x01\xbb"s);
  EXPECT_EQ(*socks5::connectRequest("example.com", 80),
            "\x05\x01\x00\x03\x0b"s + "example.com" + "\x00\x50"s);
  EXPECT_FALSE(socks5::connectRequest(std::string(256, 'a'), 80));
}

TEST(SOCKS5Test, ReadsTheReplies) {
  using namespace std::string_literals;
  struct MethodCase {
    std::string reply;
    bool offered;
    std::string want;  // the method's number, or the error
  };
  const MethodCase methods[] = {
      {"\x05\x00"s, false, "0"},
      {"\x05\x00"s, true, "0"},
      {"\x05\x02"s, true, "2"},
      {"\x05\x02"s, false, "unexpected authentication method 2"},
      {"\x05\xff"s, false, "no acceptable authentication method (the proxy URL has no user)"},
      {"\x05\xff"s, true, "no acceptable authentication method"},
      {"\x04\x00"s, false, "not a SOCKS5 reply"},
  };
  for (const auto& c : methods) {
    auto m = socks5::chosenMethod(c.reply, c.offered);
    EXPECT_EQ(m ? std::to_string(*m) : m.error().text(), c.want);
  }
  EXPECT_FALSE(socks5::passwordRefusal("\x01\x00"s));
  EXPECT_EQ(socks5::passwordRefusal("\x01\x01"s)->text(), "authentication failed");

  const std::pair<std::string, std::string> replies[] = {
      {"\x05\x00\x00\x01\x7f"s, "10"},
      {"\x05\x00\x00\x04\x00"s, "22"},
      {"\x05\x00\x00\x03\x09"s, "16"},
      {"\x05\x05\x00\x01\x00"s, "connection refused"},
      {"\x05\x02\x00\x01\x00"s, "connection not allowed by ruleset"},
      {"\x05\x04\x00\x01\x00"s, "host unreachable"},
      {"\x05\x09\x00\x01\x00"s, "unknown reply code 9"},
      {"\x05\x00\x00\x07\x00"s, "unknown address type 7 in the reply"},
      {"\x01\x00\x00\x01\x00"s, "not a SOCKS5 reply"},
  };
  for (const auto& [first, want] : replies) {
    auto n = socks5::connectReplyLength(first);
    EXPECT_EQ(n ? std::to_string(*n) : n.error().text(), want);
  }
}

}  // namespace
}  // namespace portwick::net
