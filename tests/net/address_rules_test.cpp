// Who gets in by address, and the PROXY protocol header that tells a service who came.
#include "net/address_rules.hpp"

#include <gtest/gtest.h>

#include "net/proxy_protocol.hpp"

namespace portwick::net {
namespace {

namespace ip = boost::asio::ip;

TEST(AddressRulesTest, NetworksAndAddressesParseOrSayWhy) {
  const struct {
    const char* text;
    const char* network;  // as parsed, host bits cleared; empty: refused with `error`
    unsigned prefix;
    const char* error;
  } cases[] = {
      {"203.0.113.0/24", "203.0.113.0", 24, ""},
      {"203.0.113.77/24", "203.0.113.0", 24, ""},
      {"198.51.100.7", "198.51.100.7", 32, ""},
      {"10.1.2.3/0", "0.0.0.0", 0, ""},
      {"2001:db8::/32", "2001:db8::", 32, ""},
      {"2001:db8:ffff::1/33", "2001:db8:8000::", 33, ""},
      {"::1", "::1", 128, ""},
      {"::ffff:192.0.2.9", "192.0.2.9", 32, ""},
      {"::ffff:10.1.2.3/104", "10.0.0.0", 8, ""},
      {"::ffff:10.0.0.0/64", "", 0,
       "an IPv4-mapped network needs a prefix of at least 96 bits in \"::ffff:10.0.0.0/64\""},
      {"10.0.0.0/33", "", 0, "prefix length 33 is longer than 32 bits in \"10.0.0.0/33\""},
      {"10.0.0.0/", "", 0, "invalid address or network \"10.0.0.0/\""},
      {"10.0.0.0/x", "", 0, "invalid address or network \"10.0.0.0/x\""},
      {"example.com", "", 0, "invalid address or network \"example.com\""},
      {"", "", 0, "invalid address or network \"\""},
  };
  for (const auto& c : cases) {
    auto r = parseAddressRange(c.text);
    if (*c.network == '\0') {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->network.to_string(), c.network) << c.text;
    EXPECT_EQ(r->prefix, c.prefix) << c.text;
  }
}

TEST(AddressRulesTest, DenyWinsAnUnknownVisitorIsKeptOutByAnAllowList) {
  auto rules = AddressRules::parse({"127.0.0.0/8", "2001:db8::/32"}, {"127.0.0.2"});
  ASSERT_TRUE(rules) << rules.error().text();
  auto onlyDeny = AddressRules::parse({}, {"127.0.0.2"});
  ASSERT_TRUE(onlyDeny);
  const struct {
    const char* remote;
    AddressRefusal withAllow, withDenyAlone;
  } cases[] = {
      {"127.0.0.1:5000", AddressRefusal::kNone, AddressRefusal::kNone},
      {"127.0.0.2:5000", AddressRefusal::kDeny, AddressRefusal::kDeny},
      {"[::ffff:127.0.0.2]:5000", AddressRefusal::kDeny, AddressRefusal::kDeny},
      {"[::ffff:127.9.9.9]:1", AddressRefusal::kNone, AddressRefusal::kNone},
      {"[2001:db8::5]:443", AddressRefusal::kNone, AddressRefusal::kNone},
      {"192.0.2.1:80", AddressRefusal::kNotAllowed, AddressRefusal::kNone},
      {"[::1]:80", AddressRefusal::kNotAllowed, AddressRefusal::kNone},
      {"127.0.0.1", AddressRefusal::kNone, AddressRefusal::kNone},
      {"", AddressRefusal::kUnknownAddress, AddressRefusal::kNone},
      {"visitor.example:80", AddressRefusal::kUnknownAddress, AddressRefusal::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules->check(visitorAddress(c.remote)), c.withAllow) << c.remote;
    EXPECT_EQ(onlyDeny->check(visitorAddress(c.remote)), c.withDenyAlone) << c.remote;
  }
  EXPECT_EQ(AddressRules{}.check(std::nullopt), AddressRefusal::kNone) << "no rules, no refusal";
  auto bad = AddressRules::parse({"10.0.0.0/8"}, {"nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "deny: invalid address or network \"nope\"");
}

TEST(ProxyProtocolTest, HeadersOfBothVersions) {
  const auto v4 = visitorEndpoint("203.0.113.9:51234");
  const auto v6 = visitorEndpoint("[2001:db8::7]:443");
  const ip::tcp::endpoint publicV4(ip::make_address("198.51.100.1"), 25565);
  ASSERT_TRUE(v4 && v6);
  EXPECT_EQ(proxyProtocolHeader(1, v4, publicV4),
            "PROXY TCP4 203.0.113.9 198.51.100.1 51234 25565\r\n");
  EXPECT_EQ(proxyProtocolHeader(1, v6, publicV4),
            "PROXY TCP6 2001:db8::7 :: 443 25565\r\n") << "the other family: the zero address";
  EXPECT_EQ(proxyProtocolHeader(1, v4, std::nullopt), "PROXY TCP4 203.0.113.9 0.0.0.0 51234 0\r\n");
  EXPECT_EQ(proxyProtocolHeader(1, std::nullopt, publicV4), "PROXY UNKNOWN\r\n");
  EXPECT_EQ(proxyProtocolHeader(1, visitorEndpoint("[::ffff:10.0.0.1]:7"), publicV4),
            "PROXY TCP4 10.0.0.1 198.51.100.1 7 25565\r\n");

  const std::string signature("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);
  EXPECT_EQ(proxyProtocolHeader(2, v4, publicV4),
            signature + std::string("\x21\x11\x00\x0C"
                                    "\xCB\x00\x71\x09"
                                    "\xC6\x33\x64\x01"
                                    "\xC8\x22"
                                    "\x63\xDD",
                                    16));
  const std::string v6Header = proxyProtocolHeader(2, v6, std::nullopt);
  ASSERT_EQ(v6Header.size(), 16u + 36u);
  EXPECT_EQ(v6Header.substr(12, 4), std::string("\x21\x21\x00\x24", 4));
  EXPECT_EQ(v6Header.substr(16, 4), std::string("\x20\x01\x0d\xb8", 4));
  EXPECT_EQ(v6Header.substr(48), std::string("\x01\xBB\x00\x00", 4));
  EXPECT_EQ(proxyProtocolHeader(2, std::nullopt, publicV4),
            signature + std::string("\x20\x00\x00\x00", 4))
      << "LOCAL without a visitor";
  EXPECT_FALSE(visitorEndpoint("203.0.113.9"));
  EXPECT_FALSE(visitorEndpoint("203.0.113.9:99999"));
  EXPECT_FALSE(visitorEndpoint("host:1"));
}

}  // namespace
}  // namespace portwick::net
