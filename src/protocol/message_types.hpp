#pragma once

#include <string_view>

// The values of Message::Type that the protocol defines.
namespace portwick::protocol::msg {

inline constexpr std::string_view kRegister = "register";             // client: first on control
inline constexpr std::string_view kRegistered = "registered";         // server: register accepted
inline constexpr std::string_view kError = "error";                   // server: refusal or failure
inline constexpr std::string_view kHTTPRequest = "http_request";      // server: relayed request
inline constexpr std::string_view kHTTPResponse = "http_response";    // client: its reply
inline constexpr std::string_view kTCPOpen = "tcp_open";              // server: new connection
inline constexpr std::string_view kTCPAttach = "tcp_attach";          // client: first on data
inline constexpr std::string_view kTCPReject = "tcp_reject";          // client: connection refused
inline constexpr std::string_view kUDPData = "udp_data";              // both: one datagram
inline constexpr std::string_view kTunnelRenamed = "tunnel_renamed";  // server: new identity

}  // namespace portwick::protocol::msg
