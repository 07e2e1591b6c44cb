#include "protocol/message_codec.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace portwick::protocol {

namespace {

void key(std::string& out, std::string_view k) {
  out.push_back(',');
  out.push_back('"');
  out.append(k);
  out.push_back('"');
  out.push_back(':');
}

void text(std::string& out, std::string_view k, const std::string& v) {
  if (v.empty()) return;
  key(out, k);
  json::appendString(out, v);
}

void integer(std::string& out, std::string_view k, std::int64_t v) {
  if (v == 0) return;
  key(out, k);
  json::appendInt(out, v);
}

void bytes(std::string& out, std::string_view k, const std::string& v) {
  if (v.empty()) return;
  key(out, k);
  out.push_back('"');
  appendBase64(out, v);
  out.push_back('"');
}

void headers(std::string& out, const HeaderMap& h) {
  if (h.empty()) return;
  key(out, "headers");
  out.push_back('{');
  bool first = true;
  for (const auto& [name, values] : h) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, name);
    out.push_back(':');
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      json::appendString(out, values[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

std::size_t estimateSize(const Message& m) {
  return 160 + base64EncodedSize(m.Body.size()) + base64EncodedSize(m.Data.size()) +
         m.Token.size() + m.URL.size() + m.Error.size() + m.PublicURL.size();
}

}  // namespace

void encodeMessage(const Message& m, std::string& out) {
  out.reserve(out.size() + estimateSize(m));
  out += "{\"type\":";
  json::appendString(out, m.Type);
  text(out, "token", m.Token);
  text(out, "proto", m.Proto);
  text(out, "local_addr", m.LocalAddr);
  text(out, "app_profile", m.AppProfile);
  text(out, "tunnel_id", m.TunnelID);
  text(out, "requested_tunnel_id", m.RequestedTunnelID);
  integer(out, "listen_port", m.ListenPort);
  integer(out, "requested_port", m.RequestedPort);
  text(out, "public_url", m.PublicURL);
  text(out, "public_tcp_host", m.PublicTCPHost);
  text(out, "auto_srv_host", m.AutoSRVHost);
  text(out, "auto_srv_service", m.AutoSRVService);
  text(out, "auto_srv_proto", m.AutoSRVProto);
  if (m.AutoSRVConfigured) {
    key(out, "auto_srv_configured");
    out += "true";
  }
  text(out, "auto_srv_error", m.AutoSRVError);
  text(out, "request_id", m.RequestID);
  text(out, "method", m.Method);
  text(out, "url", m.URL);
  text(out, "host", m.Host);
  headers(out, m.Headers);
  bytes(out, "body", m.Body);
  bytes(out, "data", m.Data);
  integer(out, "status_code", m.StatusCode);
  text(out, "conn_id", m.ConnID);
  text(out, "remote_addr", m.RemoteAddr);
  text(out, "error", m.Error);
  key(out, "created_at");
  out.push_back('"');
  out.append(m.CreatedAt.wire());
  out += "\"}\n";
}

std::string encodeMessage(const Message& m) {
  std::string out;
  encodeMessage(m, out);
  return out;
}

namespace {

enum class FieldKind { Text, Integer, Flag, Headers, Bytes, Time };

struct Field {
  std::string_view key;
  FieldKind kind;
};

// Wire keys in field order; the index is the field's position in Message.
constexpr std::array<Field, 28> kFields{{
    {"type", FieldKind::Text},
    {"token", FieldKind::Text},
    {"proto", FieldKind::Text},
    {"local_addr", FieldKind::Text},
    {"app_profile", FieldKind::Text},
    {"tunnel_id", FieldKind::Text},
    {"requested_tunnel_id", FieldKind::Text},
    {"listen_port", FieldKind::Integer},
    {"requested_port", FieldKind::Integer},
    {"public_url", FieldKind::Text},
    {"public_tcp_host", FieldKind::Text},
    {"auto_srv_host", FieldKind::Text},
    {"auto_srv_service", FieldKind::Text},
    {"auto_srv_proto", FieldKind::Text},
    {"auto_srv_configured", FieldKind::Flag},
    {"auto_srv_error", FieldKind::Text},
    {"request_id", FieldKind::Text},
    {"method", FieldKind::Text},
    {"url", FieldKind::Text},
    {"host", FieldKind::Text},
    {"headers", FieldKind::Headers},
    {"body", FieldKind::Bytes},
    {"data", FieldKind::Bytes},
    {"status_code", FieldKind::Integer},
    {"conn_id", FieldKind::Text},
    {"remote_addr", FieldKind::Text},
    {"error", FieldKind::Text},
    {"created_at", FieldKind::Time},
}};

int findField(std::string_view k, std::string& scratch) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].key == k) return static_cast<int>(i);
  }
  if (!json::foldKey(k, scratch)) return -1;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].key == scratch) return static_cast<int>(i);
  }
  return -1;
}

std::string* textField(Message& m, int index) {
  switch (index) {
    case 0:
      return &m.Type;
    case 1:
      return &m.Token;
    case 2:
      return &m.Proto;
    case 3:
      return &m.LocalAddr;
    case 4:
      return &m.AppProfile;
    case 5:
      return &m.TunnelID;
    case 6:
      return &m.RequestedTunnelID;
    case 9:
      return &m.PublicURL;
    case 10:
      return &m.PublicTCPHost;
    case 11:
      return &m.AutoSRVHost;
    case 12:
      return &m.AutoSRVService;
    case 13:
      return &m.AutoSRVProto;
    case 15:
      return &m.AutoSRVError;
    case 16:
      return &m.RequestID;
    case 17:
      return &m.Method;
    case 18:
      return &m.URL;
    case 19:
      return &m.Host;
    case 21:
      return &m.Body;
    case 22:
      return &m.Data;
    case 24:
      return &m.ConnID;
    case 25:
      return &m.RemoteAddr;
    case 26:
      return &m.Error;
    default:
      return nullptr;
  }
}

std::int64_t* integerField(Message& m, int index) {
  switch (index) {
    case 7:
      return &m.ListenPort;
    case 8:
      return &m.RequestedPort;
    case 23:
      return &m.StatusCode;
    default:
      return nullptr;
  }
}

std::string_view typeName(FieldKind k) {
  switch (k) {
    case FieldKind::Text:
      return "string";
    case FieldKind::Integer:
      return "int64";
    case FieldKind::Flag:
      return "bool";
    case FieldKind::Headers:
      return "header map";
    case FieldKind::Bytes:
      return "bytes";
    case FieldKind::Time:
      return "time";
  }
  return "value";
}

Failure mismatch(std::string_view what, const Field& f) {
  return fail(fmt::format("json: cannot unmarshal {} into message field {} of type {}", what, f.key,
                          typeName(f.kind)));
}

Result<void> readHeaders(json::Reader& r, HeaderMap& out, const Field& f) {
  const json::Kind k = r.peek();
  if (k == json::Kind::Null) {
    r.readNull();
    return {};
  }
  if (k != json::Kind::Object) return mismatch(json::kindName(k), f);
  r.beginObject();
  std::string name;
  while (r.nextMember(name)) {
    const json::Kind vk = r.peek();
    if (vk == json::Kind::Null) {
      r.readNull();
      out[name].clear();
      continue;
    }
    if (vk != json::Kind::Array) return mismatch(json::kindName(vk), f);
    std::vector<std::string> values;
    r.beginArray();
    while (r.nextElement()) {
      const json::Kind ek = r.peek();
      if (ek == json::Kind::Null) {
        r.readNull();
        values.emplace_back();
      } else if (ek == json::Kind::String) {
        r.readString(values.emplace_back());
      } else {
        return mismatch(json::kindName(ek), f);
      }
    }
    out[name] = std::move(values);
  }
  return {};
}

Result<void> readField(json::Reader& r, Message& m, int index, std::string& scratch) {
  const Field& f = kFields[static_cast<std::size_t>(index)];
  const json::Kind k = r.peek();
  if (k == json::Kind::Null && f.kind != FieldKind::Headers) {
    r.readNull();  // null leaves the field as it was
    return {};
  }
  switch (f.kind) {
    case FieldKind::Text: {
      if (k != json::Kind::String) return mismatch(json::kindName(k), f);
      std::string* dst = textField(m, index);
      dst->clear();
      r.readString(*dst);
      return {};
    }
    case FieldKind::Bytes: {
      if (k != json::Kind::String) return mismatch(json::kindName(k), f);
      auto decoded = decodeBase64(r.readStringView(scratch));
      if (!decoded) return fail(fmt::format("json: field {}: {}", f.key, decoded.error().text()));
      *textField(m, index) = std::move(*decoded);
      return {};
    }
    case FieldKind::Integer: {
      if (k != json::Kind::Number) return mismatch(json::kindName(k), f);
      const std::string_view lit = r.readNumber();
      auto v = json::toInt64(lit);
      if (!v) return mismatch(v.error().text(), f);
      *integerField(m, index) = *v;
      return {};
    }
    case FieldKind::Flag:
      if (k != json::Kind::Bool) return mismatch(json::kindName(k), f);
      m.AutoSRVConfigured = r.readBool();
      return {};
    case FieldKind::Headers:
      return readHeaders(r, m.Headers, f);
    case FieldKind::Time: {
      if (k != json::Kind::String) return mismatch(json::kindName(k), f);
      auto t = Timestamp::parse(r.readStringView(scratch));
      if (!t) return fail(fmt::format("json: field {}: {}", f.key, t.error().text()));
      m.CreatedAt = std::move(*t);
      return {};
    }
  }
  return {};
}

}  // namespace

Result<Message> decodeMessage(std::string_view value) {
  json::Reader r(value);
  Message m;
  const json::Kind k = r.peek();
  if (k == json::Kind::Null) return m;
  if (k != json::Kind::Object) {
    return fail(fmt::format("json: cannot unmarshal {} into a message", json::kindName(k)));
  }
  r.beginObject();
  std::string name;
  std::string scratch;
  while (r.nextMember(name)) {
    const int index = findField(name, scratch);
    if (index < 0) {
      r.skipValue();
      continue;
    }
    if (auto ok = readField(r, m, index, scratch); !ok) return fail(std::move(ok).error());
  }
  return m;
}

}  // namespace portwick::protocol
