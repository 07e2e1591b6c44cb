#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace portwick::protocol {

// The message types that the protocol defines. Message::Type keeps the text as it came:
// a type outside this list is not an error, and its text may still be shown.
enum class MessageType {
  Register,       // client: first on control
  Registered,     // server: register accepted
  Error,          // server: refusal or failure
  HTTPRequest,    // server: relayed request
  HTTPResponse,   // client: its reply
  TCPOpen,        // server: new connection
  TCPAttach,      // client: first on data
  TCPReject,      // client: connection refused
  UDPData,        // both: one datagram
  TunnelRenamed,  // server: new identity
};

// Each type with its name on the wire: the one list both directions follow.
inline constexpr std::array<std::pair<MessageType, std::string_view>, 10> kMessageTypeNames{{
    {MessageType::Register, "register"},
    {MessageType::Registered, "registered"},
    {MessageType::Error, "error"},
    {MessageType::HTTPRequest, "http_request"},
    {MessageType::HTTPResponse, "http_response"},
    {MessageType::TCPOpen, "tcp_open"},
    {MessageType::TCPAttach, "tcp_attach"},
    {MessageType::TCPReject, "tcp_reject"},
    {MessageType::UDPData, "udp_data"},
    {MessageType::TunnelRenamed, "tunnel_renamed"},
}};

// The wire name of `type`.
constexpr std::string_view messageTypeName(MessageType type) {
  for (const auto& [t, name] : kMessageTypeNames) {
    if (t == type) return name;
  }
  return {};
}

// The type named `name` (compared whole and case-sensitively); nothing for a name the
// protocol does not define.
constexpr std::optional<MessageType> parseMessageType(std::string_view name) {
  for (const auto& [type, n] : kMessageTypeNames) {
    if (n == name) return type;
  }
  return std::nullopt;
}

// The wire names, for writing a message's type.
namespace msg {
inline constexpr std::string_view kRegister = messageTypeName(MessageType::Register);
inline constexpr std::string_view kRegistered = messageTypeName(MessageType::Registered);
inline constexpr std::string_view kError = messageTypeName(MessageType::Error);
inline constexpr std::string_view kHTTPRequest = messageTypeName(MessageType::HTTPRequest);
inline constexpr std::string_view kHTTPResponse = messageTypeName(MessageType::HTTPResponse);
inline constexpr std::string_view kTCPOpen = messageTypeName(MessageType::TCPOpen);
inline constexpr std::string_view kTCPAttach = messageTypeName(MessageType::TCPAttach);
inline constexpr std::string_view kTCPReject = messageTypeName(MessageType::TCPReject);
inline constexpr std::string_view kUDPData = messageTypeName(MessageType::UDPData);
inline constexpr std::string_view kTunnelRenamed = messageTypeName(MessageType::TunnelRenamed);
}  // namespace msg

}  // namespace portwick::protocol
