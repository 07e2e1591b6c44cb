#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/message.hpp"

namespace portwick::protocol {

enum class FieldKind { Text, Integer, Flag, Headers, Bytes, Time };

// One field of Message: its wire key, its kind and where it lives. Exactly one of the
// member pointers is set, the one that matches the kind (Text and Bytes share `text`).
struct FieldInfo {
  std::string_view key;
  FieldKind kind;
  std::string Message::*text = nullptr;
  std::int64_t Message::*integer = nullptr;
  bool Message::*flag = nullptr;
  HeaderMap Message::*headers = nullptr;
  Timestamp Message::*time = nullptr;
  bool alwaysWritten = false;  // written even when empty
};

namespace fields {
constexpr FieldInfo text(std::string_view key, std::string Message::*m) {
  return {key, FieldKind::Text, m};
}
constexpr FieldInfo bytes(std::string_view key, std::string Message::*m) {
  return {key, FieldKind::Bytes, m};
}
constexpr FieldInfo integer(std::string_view key, std::int64_t Message::*m) {
  return {key, FieldKind::Integer, nullptr, m};
}
}  // namespace fields

// Every field of Message in wire order: the one list that the encoder, the decoder and
// the key lookup follow. The order is the order of the keys in every message written.
inline constexpr std::array<FieldInfo, 28> kMessageFields{{
    {"type", FieldKind::Text, &Message::Type, nullptr, nullptr, nullptr, nullptr, true},
    fields::text("token", &Message::Token),
    fields::text("proto", &Message::Proto),
    fields::text("local_addr", &Message::LocalAddr),
    fields::text("app_profile", &Message::AppProfile),
    fields::text("tunnel_id", &Message::TunnelID),
    fields::text("requested_tunnel_id", &Message::RequestedTunnelID),
    fields::integer("listen_port", &Message::ListenPort),
    fields::integer("requested_port", &Message::RequestedPort),
    fields::text("public_url", &Message::PublicURL),
    fields::text("public_tcp_host", &Message::PublicTCPHost),
    fields::text("auto_srv_host", &Message::AutoSRVHost),
    fields::text("auto_srv_service", &Message::AutoSRVService),
    fields::text("auto_srv_proto", &Message::AutoSRVProto),
    {"auto_srv_configured", FieldKind::Flag, nullptr, nullptr, &Message::AutoSRVConfigured},
    fields::text("auto_srv_error", &Message::AutoSRVError),
    fields::text("request_id", &Message::RequestID),
    fields::text("method", &Message::Method),
    fields::text("url", &Message::URL),
    fields::text("host", &Message::Host),
    {"headers", FieldKind::Headers, nullptr, nullptr, nullptr, &Message::Headers},
    fields::bytes("body", &Message::Body),
    fields::bytes("data", &Message::Data),
    fields::integer("status_code", &Message::StatusCode),
    fields::text("conn_id", &Message::ConnID),
    fields::text("remote_addr", &Message::RemoteAddr),
    fields::text("error", &Message::Error),
    // A time is never empty on the wire: the zero instant is written too.
    {"created_at", FieldKind::Time, nullptr, nullptr, nullptr, nullptr, &Message::CreatedAt, true},
}};

}  // namespace portwick::protocol
