/*
 * Checks, without any sockets, how HTTP traffic and tunnel details are translated to and from
 * control messages. Requests, client replies and tunnel records are built in memory, passed
 * through the conversion functions and compared field by field. The cases fix which fields survive
 * the trip, which the server writes itself and which replies can't be relayed at all.
 */
#include "http_relay.hpp"

#include <gtest/gtest.h>

#include "control_server.hpp"
#include "protocol/message_types.hpp"

namespace portwick::devserver {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using Values = std::vector<std::string>;

TEST(HTTPRelayTest, VisitorRequestBecomesOneMessageWithEndToEndFields) {
  HttpRequest req{http::verb::post, "/a/b?x=1", 11};
  req.set(http::field::host, "app.example.com");
  // Connection names X-Hop, which makes that field valid for this hop only. It has to vanish
  // together with Connection, Transfer-Encoding and Content-Length.
  req.set(http::field::connection, "keep-alive, X-Hop");
  req.insert("X-Hop", "dropped");
  req.set(http::field::transfer_encoding, "chunked");
  req.set(http::field::content_length, "5");
  req.insert("Accept", "text/html");
  // Inserted, not set, so that both spellings stay in the request. They come out as two separate
  // keys, since names are kept as sent.
  req.insert("accept", "text/plain");
  req.insert("X-Forwarded-For", "10.0.0.1");
  req.body() = "hello";

  const auto m = requestMessage(req, tcp::endpoint(make_address("127.0.0.7"), 5555), "r9");
  EXPECT_EQ(m.Type, protocol::msg::kHTTPRequest);
  EXPECT_EQ(m.RequestID, "r9");
  EXPECT_EQ(m.Method, "POST");
  EXPECT_EQ(m.URL, "/a/b?x=1");
  EXPECT_EQ(m.Host, "app.example.com");
  EXPECT_EQ(m.Body, "hello");
  EXPECT_EQ(m.RemoteAddr, "127.0.0.7:5555");
  // Host leaves the header map: it travels in its own member and as X-Forwarded-Host. The
  // visitor's address is appended to the existing chain without its port, which only RemoteAddr
  // carries.
  const protocol::HeaderMap want = {
      {"Accept", {"text/html"}},
      {"X-Forwarded-For", {"10.0.0.1, 127.0.0.7"}},
      {"X-Forwarded-Host", {"app.example.com"}},
      {"X-Forwarded-Proto", {"http"}},
      {"accept", {"text/plain"}},
  };
  EXPECT_EQ(m.Headers, want);
}

// A visitor's forwarding fields in any spelling end up under the server's one name, so the
// local service never sees a forged value beside the server's own: the address chain is
// one value, the server's address last.
TEST(HTTPRelayTest, ForwardingFieldsInAnySpellingMergeWithTheServers) {
  HttpRequest req{http::verb::get, "/", 11};
  req.set(http::field::host, "app.example.com");
  req.insert("x-forwarded-for", "6.6.6.6");
  req.insert("X-FORWARDED-PROTO", "https");
  req.insert("x-Forwarded-host", "visitor.example");
  req.insert("X-FORWARDED-FOR", "7.7.7.7, 8.8.8.8");
  const auto m = requestMessage(req, tcp::endpoint(make_address("127.0.0.7"), 5555), "r1");
  // The two address fields are joined in order of arrival before the server adds 127.0.0.7. The
  // other two differ: the visitor's "https" is replaced by the server's "http", while its host
  // value is kept in place of app.example.com.
  const protocol::HeaderMap want = {
      {"X-Forwarded-For", {"6.6.6.6, 7.7.7.7, 8.8.8.8, 127.0.0.7"}},
      {"X-Forwarded-Host", {"visitor.example"}},
      {"X-Forwarded-Proto", {"http"}},
  };
  EXPECT_EQ(m.Headers, want);
}

TEST(HTTPRelayTest, ClientRepliesBecomeVisitorReplies) {
  const struct {
    std::string name;
    protocol::Message reply;
    bool head;
    unsigned status;  // 0: cannot be relayed
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;  // expected; "" value: absent
  } cases[] = {
      {"success",
       [] {
         protocol::Message m;
         m.StatusCode = 201;
         // Bad fields are dropped one by one and the reply survives: a value with a line break
         // could start a new field, and a name can't contain a space. The client's length of 999
         // gives way to the real size of "made", 4.
         m.Headers = {{"Content-Type", {"text/plain"}},
                      {"Set-Cookie", {"a=1", "b=2"}},
                      {"Content-Length", {"999"}},
                      {"Transfer-Encoding", {"chunked"}},
                      {"Connection", {"close"}},
                      {"X-Injected", {"a\r\nEvil: 1"}},
                      {"Bad Name", {"x"}}};
         m.Body = "made";
         return m;
       }(),
       false,
       201,
       "made",
       {{"Content-Type", "text/plain"},
        {"Content-Length", "4"},
        {"Transfer-Encoding", ""},
        {"X-Injected", ""},
        {"Evil", ""},
        {"Bad Name", ""}}},
      {"failure reply",
       [] {
         protocol::Message m;
         // An error without a status becomes a 502 whose body is the error text plus a newline.
         m.Error = "dial tcp 127.0.0.1:8000: connection refused";
         return m;
       }(),
       false,
       502,
       "dial tcp 127.0.0.1:8000: connection refused\n",
       {}},
      {"no status", protocol::Message{}, false, 0, "", {}},
      {"informational status",
       [] {
         protocol::Message m;
         // A 1xx status isn't a final answer, so it can't complete the visitor's request.
         m.StatusCode = 101;
         return m;
       }(),
       false,
       0,
       "",
       {}},
      {"status out of range",
       [] {
         protocol::Message m;
         m.StatusCode = 1000;
         return m;
       }(),
       false,
       0,
       "",
       {}},
      {"head keeps the length",
       [] {
         protocol::Message m;
         m.StatusCode = 200;
         // Kept despite the empty body, because a HEAD reply states the length a GET would have.
         m.Headers = {{"Content-Length", {"1234"}}};
         return m;
       }(),
       true,
       200,
       "",
       {{"Content-Length", "1234"}}},
      {"long field",
       [] {
         protocol::Message m;
         m.StatusCode = 200;
         // The name "X-Long" takes 6 bytes, so name and value together are exactly at the bound,
         // which is still accepted.
         m.Headers = {{"X-Long", {std::string(kMaxReplyFieldBytes - 6, 'v')}}};
         return m;
       }(),
       false,
       200,
       "",
       {{"X-Long", std::string(kMaxReplyFieldBytes - 6, 'v')}}},
      {"fields over the bound",
       [] {
         protocol::Message m;
         m.StatusCode = 200;
         // "A" and "b" add 2 bytes to a total already at the bound. The whole reply is refused
         // rather than relayed with fields left out.
         m.Headers = {{"X-Long", {std::string(kMaxReplyFieldBytes - 6, 'v')}}, {"A", {"b"}}};
         return m;
       }(),
       false,
       0,
       "",
       {}},
      {"no content",
       [] {
         protocol::Message m;
         m.StatusCode = 204;
         // A 204 has neither body nor length, so both the field and the text below are dropped.
         m.Headers = {{"Content-Length", {"0"}}};
         m.Body = "ignored";
         return m;
       }(),
       false,
       204,
       "",
       {{"Content-Length", ""}}},
  };
  for (const auto& c : cases) {
    const auto res = responseFromMessage(c.reply, c.head);
    if (c.status == 0) {
      EXPECT_FALSE(res) << c.name;
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error().text();
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
    for (const auto& [name, value] : c.fields) {
      // An absent field reads as "", so the same comparison covers expected and forbidden fields.
      EXPECT_EQ(res->value(name), value) << c.name << ": " << name;
    }
  }
  protocol::Message cookies;
  cookies.StatusCode = 200;
  cookies.Headers = {{"Set-Cookie", {"a=1", "b=2"}}};
  const auto res = responseFromMessage(cookies, false);
  ASSERT_TRUE(res);
  // Counted in the field list because each cookie needs a field of its own; they can't be merged
  // into one value.
  EXPECT_EQ(std::count_if(res->fields.begin(), res->fields.end(),
                          [](const auto& f) { return f.first == "Set-Cookie"; }),
            2);
  EXPECT_EQ(timeoutResponse(std::chrono::milliseconds(1500)).status, 504u);
}

TEST(RegisteredMessageTest, CarriesThePublicAddressAndTheSRVOutcome) {
  // One record is reused below with only its kind and profile changed, so differences between the
  // messages come from those and from the domain argument.
  TunnelInfo info{"ab12", protocol::TunnelKind::HTTP, "", "127.0.0.1:8000", "", "127.0.0.1", 40123,
                  {}};
  auto m = registeredMessage(info, "");
  EXPECT_EQ(m.Type, protocol::msg::kRegistered);
  EXPECT_EQ(m.TunnelID, "ab12");
  EXPECT_EQ(m.Proto, "http");
  EXPECT_EQ(m.ListenPort, 40123);
  EXPECT_EQ(m.PublicURL, "http://127.0.0.1:40123");
  EXPECT_EQ(m.PublicTCPHost, "");

  info.proto = protocol::TunnelKind::UDP;
  m = registeredMessage(info, "");
  EXPECT_EQ(m.PublicURL, "");
  EXPECT_EQ(m.PublicTCPHost, "127.0.0.1");
  // Without the profile there is no SRV attempt, hence neither success nor error.
  EXPECT_FALSE(m.AutoSRVConfigured);
  EXPECT_EQ(m.AutoSRVError, "");

  info.proto = protocol::TunnelKind::TCP;
  info.appProfile = "minecraft";
  // With the profile but no domain, the outcome is an explanation in AutoSRVError; the tunnel is
  // still registered.
  m = registeredMessage(info, "");
  EXPECT_FALSE(m.AutoSRVConfigured);
  EXPECT_NE(m.AutoSRVError.find("publishes no DNS records"), std::string::npos);
  // The domain's trailing dot is dropped when the identity is put in front of it.
  m = registeredMessage(info, "play.example.com.");
  EXPECT_TRUE(m.AutoSRVConfigured);
  EXPECT_EQ(m.AutoSRVHost, "ab12.play.example.com");
  EXPECT_EQ(m.AutoSRVError, "");
}

}  // namespace
}  // namespace portwick::devserver
