#include "protocol/message_codec.hpp"

#include <gtest/gtest.h>

#include "protocol/message_fields.hpp"
#include "protocol/message_types.hpp"

namespace portwick::protocol {
namespace {

TEST(MessageWriteTest, RegisterOfAPlainTcpTunnel) {
  Message m;
  m.Type = msg::kRegister;
  m.Token = "tok";
  m.Proto = "tcp";
  m.LocalAddr = "127.0.0.1:25565";
  EXPECT_EQ(encodeMessage(m),
            R"({"type":"register","token":"tok","proto":"tcp","local_addr":"127.0.0.1:25565",)"
            R"("created_at":"0001-01-01T00:00:00Z"})"
            "\n");
}

TEST(MessageWriteTest, EmptyFieldsAreLeftOutButTypeAndTimeStay) {
  EXPECT_EQ(encodeMessage(Message{}), R"({"type":"","created_at":"0001-01-01T00:00:00Z"})"
                                      "\n");
  Message r;
  r.Type = msg::kHTTPResponse;
  r.RequestID = "r1";
  r.StatusCode = 204;
  EXPECT_EQ(encodeMessage(r), R"({"type":"http_response","request_id":"r1","status_code":204,)"
                              R"("created_at":"0001-01-01T00:00:00Z"})"
                              "\n");
}

// Every field of the table set to a value of its own survives a round trip, and each one
// lands in its own field (a field wired to the wrong member shows as a mismatch).
TEST(MessageRoundTripTest, EveryFieldOfTheTable) {
  Message m;
  int n = 0;
  for (const FieldInfo& f : kMessageFields) {
    ++n;
    switch (f.kind) {
      case FieldKind::Text:
      case FieldKind::Bytes:
        // The running number gives each text row a value of its own; in the same way an integer in
        // the seventh row becomes 1007.
        m.*f.text = std::string(f.key) + "-" + std::to_string(n);
        break;
      case FieldKind::Integer:
        m.*f.integer = 1000 + n;
        break;
      case FieldKind::Flag:
        m.*f.flag = true;
        break;
      case FieldKind::Headers:
        m.*f.headers = {{"X-" + std::to_string(n), {"a", "b"}}};
        break;
      case FieldKind::Time:
        // A leap day, a fraction and an offset all have to survive the trip. The result of parse
        // is dereferenced unchecked, so the literal must stay a valid time.
        m.*f.time = *Timestamp::parse("2024-02-29T12:34:56.5+01:00");
        break;
    }
  }
  std::string wire = encodeMessage(m);
  // Drops the line feed, so the bare JSON value is decoded here; RoundTripsBinaryAndText decodes
  // the line with it.
  wire.pop_back();
  auto back = decodeMessage(wire);
  ASSERT_TRUE(back) << back.error().text();
  for (const FieldInfo& f : kMessageFields) {
    switch (f.kind) {
      case FieldKind::Text:
      case FieldKind::Bytes:
        EXPECT_EQ((*back).*f.text, m.*f.text) << f.key;
        // The quotes and the colon keep a key from being found inside a longer one, such as url
        // inside public_url.
        EXPECT_NE(wire.find("\"" + std::string(f.key) + "\":"), std::string::npos) << f.key;
        break;
      case FieldKind::Integer:
        EXPECT_EQ((*back).*f.integer, m.*f.integer) << f.key;
        break;
      case FieldKind::Flag:
        EXPECT_EQ((*back).*f.flag, m.*f.flag) << f.key;
        break;
      case FieldKind::Headers:
        EXPECT_EQ((*back).*f.headers, m.*f.headers) << f.key;
        break;
      case FieldKind::Time:
        EXPECT_EQ((*back).*f.time, m.*f.time) << f.key;
        break;
    }
  }
  EXPECT_TRUE(*back == m);
}

TEST(MessageWriteTest, EveryFieldInOrder) {
  Message m{"t",
            "tok",
            "http",
            "l",
            "app",
            "id",
            "rid",
            1,
            -2,
            "pu",
            "ph",
            "sh",
            "ss",
            "sp",
            true,
            "se",
            "req",
            "GET",
            "/?a=1&b=<2>",
            "h",
            HeaderMap{{"X-B", {"2", "3"}}, {"Content-Type", {"text/html"}}, {"Cache-Control", {}}},
            "body",
            std::string("\x00\xff", 2),
            200,
            "c",
            "ra",
            "err",
            {}};
  EXPECT_EQ(
      encodeMessage(m),
      R"({"type":"t","token":"tok","proto":"http","local_addr":"l","app_profile":"app",)"
      R"("tunnel_id":"id","requested_tunnel_id":"rid","listen_port":1,"requested_port":-2,)"
      R"("public_url":"pu","public_tcp_host":"ph","auto_srv_host":"sh","auto_srv_service":"ss",)"
      R"("auto_srv_proto":"sp","auto_srv_configured":true,"auto_srv_error":"se",)"
      R"("request_id":"req","method":"GET","url":"/?a=1\u0026b=\u003c2\u003e","host":"h",)"
      R"("headers":{"Cache-Control":[],"Content-Type":["text/html"],"X-B":["2","3"]},)"
      R"("body":"Ym9keQ==","data":"AP8=","status_code":200,"conn_id":"c","remote_addr":"ra",)"
      R"("error":"err","created_at":"0001-01-01T00:00:00Z"})"
      "\n");
}

Message decodeOk(std::string_view json) {
  auto m = decodeMessage(json);
  // The streamed part runs only when the expectation fails, so error() is not asked of a
  // successful result. After a failure the caller gets an empty Message and its own checks still
  // run.
  EXPECT_TRUE(m) << json << ": " << m.error().text();
  return m ? *m : Message{};
}

TEST(MessageReadTest, KeysMatchRegardlessOfCase) {
  Message m = decodeOk(R"({"TYPE":"registered","Tunnel_ID":"t1","LISTEN_PORT":30001,)"
                       R"("unknown":{"deep":[1,2,{"x":null}]},"pub\u006cic_url":"u"})");
  EXPECT_EQ(m.Type, msg::kRegistered);
  EXPECT_EQ(m.TunnelID, "t1");
  EXPECT_EQ(m.ListenPort, 30001);
  EXPECT_EQ(m.PublicURL, "u");
  // The long s and the Kelvin sign fold onto "s" and "k".
  EXPECT_EQ(decodeOk("{\"to\xe2\x84\xaa"
                     "en\":\"x\",\"\xc5\xbftatus_code\":5}")
                .Token,
            "x");
  EXPECT_EQ(decodeOk(R"({"type":"a","Type":"b"})").Type, "b");  // the later key wins
}

TEST(MessageReadTest, NullLeavesFieldsEmpty) {
  EXPECT_EQ(decodeOk("null"), Message{});
  EXPECT_EQ(decodeOk(" {} "), Message{});
  Message m = decodeOk(R"({"type":null,"listen_port":null,"auto_srv_configured":null,)"
                       R"("headers":null,"body":null,"created_at":null,"error":"e"})");
  EXPECT_EQ(m.Type, "");
  EXPECT_EQ(m.Error, "e");
  // Null means empty at each level: a null list becomes a header with no values, and a null item
  // becomes an empty string that keeps its place in the list.
  Message h = decodeOk(R"({"headers":{"A":null,"B":["x",null]}})");
  EXPECT_EQ(h.Headers, (HeaderMap{{"A", {}}, {"B", {"x", ""}}}));
}

TEST(MessageReadTest, ValuesOfEveryKind) {
  Message m =
      decodeOk(R"({"listen_port":-9223372036854775808,"status_code":0,"auto_srv_configured":true,)"
               R"("headers":{"X":["1","2"]},"body":"aGk=","data":"aG\r\nk=",)"
               R"("created_at":"2024-02-29T23:59:59.500+01:00","url":"\u003c\ud800"})");
  EXPECT_EQ(m.ListenPort, INT64_MIN);
  EXPECT_TRUE(m.AutoSRVConfigured);
  EXPECT_EQ(m.Headers, (HeaderMap{{"X", {"1", "2"}}}));
  EXPECT_EQ(m.Body, "hi");
  EXPECT_EQ(m.Data, "hi");
  EXPECT_EQ(m.CreatedAt.text, "2024-02-29T23:59:59.5+01:00");
  EXPECT_EQ(m.URL, "<\xef\xbf\xbd");
  EXPECT_TRUE(decodeOk(R"({"created_at":"0001-01-01T00:00:00Z"})").CreatedAt.isZero());
  EXPECT_EQ(decodeOk(R"({"created_at":"2020-01-01T00:00:00+00:00"})").CreatedAt.text,
            "2020-01-01T00:00:00Z");
}

TEST(TimestampTest, InstantsOfTheServersStamps) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> micros;  // since 1970-01-01T00:00:00Z
  };
  // The zero time has no instant, but one microsecond later has. An offset is subtracted to reach
  // UTC: 00:30 at +01:30 is 23:00 the day before, or -3600 s, and midnight at -05:30 is 05:30 UTC.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"0001-01-01T00:00:00.000001Z", -62135596799999999},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00-01:00", 3600000000},
      {"1970-01-01T00:30:00+01:30", -3600000000},
      {"2024-02-29T23:59:59.500+01:00", 1709247599500000},
      {"2000-01-01T00:00:00.123456789-05:30", 946704600123456},  // finer than 1 us: dropped
      {"9999-12-31T23:59:59.999999Z", 253402300799999999},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::parse(c.text);
    ASSERT_TRUE(t) << c.text;
    auto at = t->instant();
    // Presence is compared first, because count() may be read only when both sides hold a value.
    ASSERT_EQ(at.has_value(), c.micros.has_value()) << c.text;
    if (at) {
      EXPECT_EQ(at->time_since_epoch().count(), *c.micros) << c.text;
    }
  }
}

TEST(TimestampTest, StampsOfOurOwnClock) {
  using namespace std::chrono;
  const struct {
    sys_time<nanoseconds> at;
    std::string text;
  } cases[] = {
      {sys_days{2024y / 5 / 6} + 7h + 8min + 9s + 250ms, "2024-05-06T07:08:09.25Z"},
      {sys_days{2024y / 5 / 6} + 123456789ns, "2024-05-06T00:00:00.123456789Z"},
      {sys_days{1999y / 12 / 31} + 23h + 59min + 59s, "1999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    // The case with nine fraction digits needs a system clock that ticks in nanoseconds, as
    // libstdc++'s does; a coarser one would lose digits in this cast.
    const Timestamp t = Timestamp::of(time_point_cast<system_clock::duration>(c.at));
    EXPECT_EQ(t.text, c.text);
    auto parsed = Timestamp::parse(t.text);  // what the reader makes of it
    ASSERT_TRUE(parsed) << t.text;
    EXPECT_EQ(*parsed, t);
    // The text keeps nanoseconds but the instant only microseconds: 123456789 ns is compared as
    // 123456 us.
    EXPECT_EQ(parsed->instant(), time_point_cast<microseconds>(c.at));
  }
}

TEST(MessageReadTest, WrongKindsFail) {
  struct Case {
    std::string json, error;
  };
  // Integer fields take plain digits only, so 1e2 is refused although it equals 100, and
  // 9223372036854775808 is one past the int64 maximum. Only for these fields does the error quote
  // the number itself. A wrong kind deeper in the headers is reported against the headers field.
  // Base64 must be padded: "Zg" fails at byte 2, just past its end.
  const Case cases[] = {
      {R"({"listen_port":"30001"})",
       "json: cannot unmarshal string into message field listen_port of type int64"},
      {R"({"listen_port":1.5})",
       "json: cannot unmarshal number 1.5 into message field listen_port of type int64"},
      {R"({"status_code":1e2})",
       "json: cannot unmarshal number 1e2 into message field status_code of type int64"},
      {R"({"requested_port":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into message field requested_port "
       "of type int64"},
      {R"({"type":1})", "json: cannot unmarshal number into message field type of type string"},
      {R"({"token":true})", "json: cannot unmarshal bool into message field token of type string"},
      {R"({"auto_srv_configured":"true"})",
       "json: cannot unmarshal string into message field auto_srv_configured of type bool"},
      {R"({"auto_srv_configured":1})",
       "json: cannot unmarshal number into message field auto_srv_configured of type bool"},
      {R"({"headers":[]})",
       "json: cannot unmarshal array into message field headers of type header map"},
      {R"({"headers":{"A":"x"}})",
       "json: cannot unmarshal string into message field headers of type header map"},
      {R"({"headers":{"A":[1]}})",
       "json: cannot unmarshal number into message field headers of type header map"},
      {R"({"body":"!!!!"})", "json: field body: illegal base64 data at input byte 0"},
      {R"({"data":"Zg"})", "json: field data: illegal base64 data at input byte 2"},
      {R"({"body":[1,2]})", "json: cannot unmarshal array into message field body of type bytes"},
      {R"({"created_at":"yesterday"})",
       "json: field created_at: invalid RFC 3339 time \"yesterday\""},
      {R"({"created_at":"2023-02-29T00:00:00Z"})",
       "json: field created_at: invalid RFC 3339 time \"2023-02-29T00:00:00Z\""},
      {R"({"created_at":"2023-01-01 00:00:00Z"})",
       "json: field created_at: invalid RFC 3339 time \"2023-01-01 00:00:00Z\""},
      {R"({"created_at":0})",
       "json: cannot unmarshal number into message field created_at of type time"},
      {"[]", "json: cannot unmarshal array into a message"},
      {R"("registered")", "json: cannot unmarshal string into a message"},
      {"42", "json: cannot unmarshal number into a message"},
  };
  for (const auto& c : cases) {
    auto m = decodeMessage(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().text(), c.error) << c.json;
  }
}

TEST(MessageCodecTest, RoundTripsBinaryAndText) {
  Message m;
  m.Type = msg::kUDPData;
  // The id holds a line feed and quotes, which must be escaped for the message to stay one line.
  // The data below takes each of the 256 byte values, which JSON text could not carry directly.
  m.ConnID = "peer\n\"1\"";
  for (int i = 0; i < 256; ++i) m.Data.push_back(static_cast<char>(i));
  m.Headers = {{"\xe2\x80\xa8", {"<&>"}}};
  std::string wire = encodeMessage(m);
  ASSERT_EQ(wire.back(), '\n');
  auto back = decodeMessage(wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

std::string joined(const WireMessage& w) {
  std::string out = w.bytes;
  for (const auto& part : w.more) out += part;
  return out;
}

TEST(MessageCodecTest, ABodyWrittenInPiecesGivesTheBytesOfTheWholeMessage) {
  // Every split of bodies around the three-byte groups of base64, with and without header
  // fields and with fields on both sides of the body.
  Message m;
  m.Type = msg::kHTTPResponse;
  m.RequestID = "r1";
  m.StatusCode = 206;
  m.Error = "";
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 7));
  const std::vector<HeaderField> someFields = {
      {"Content-Type", "text/plain"}, {"X-A", "1"}, {"X-A", "<2>"}};
  for (const auto& headers : {std::vector<HeaderField>{}, someFields}) {
    for (std::size_t size : {0, 1, 2, 3, 4, 5, 6, 299, 300}) {
      const std::string_view body = std::string_view(bytes).substr(0, size);
      std::string whole;
      encodeMessage(m, headers, body, whole);
      for (std::size_t piece : {1, 2, 4, 7, 300}) {
        WireMessage streamed;
        streamed.bytes = "before";
        BodyStreamEncoder e(streamed, m, headers, size);
        for (std::size_t at = 0; at < size; at += piece) e.body(body.substr(at, piece));
        e.body({});
        e.end(m);
        EXPECT_EQ(joined(streamed), "before" + whole)
            << size << " bytes in pieces of " << piece << ", " << headers.size() << " fields";
        EXPECT_TRUE(streamed.more.empty()) << "a small message is one piece";
      }
    }
  }
}

TEST(MessageCodecTest, ALargeBodyIsHeldInChunksAsItArrives) {
  // Several MiB in pieces as a socket delivers them: the message grows chunk by chunk (a
  // filled one never moved) and joins into the bytes of the whole message.
  Message m;
  m.Type = msg::kHTTPResponse;
  m.RequestID = "big";
  m.StatusCode = 200;
  std::string body(5 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 7);
  const std::vector<HeaderField> headers = {{"Content-Type", "application/octet-stream"}};
  WireMessage streamed;
  BodyStreamEncoder e(streamed, m, headers, body.size());
  std::vector<const char*> firstChunkAt;
  for (std::size_t at = 0; at < body.size(); at += 65521) {
    e.body(std::string_view(body).substr(at, 65521));
    if (!streamed.more.empty()) firstChunkAt.push_back(streamed.more.front().data());
  }
  e.end(m);
  std::string whole;
  encodeMessage(m, headers, body, whole);
  EXPECT_TRUE(joined(streamed) == whole) << "the joined chunks differ from the message";
  EXPECT_GE(streamed.more.size(), 6u);
  ASSERT_FALSE(firstChunkAt.empty());
  EXPECT_EQ(firstChunkAt.front(), firstChunkAt.back()) << "a filled chunk never moves";
}

}  // namespace
}  // namespace portwick::protocol
