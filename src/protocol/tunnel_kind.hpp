#pragma once

#include <optional>
#include <string_view>

namespace portwick::protocol {

// What a tunnel carries; its name is the "proto" of register and registered, and the
// command that opens it.
enum class TunnelKind { HTTP, TCP, UDP };

// The kind's name: "http", "tcp" or "udp".
std::string_view tunnelKindName(TunnelKind kind);

// The kind named `name`, compared whole and case-sensitively; nothing for any other text.
std::optional<TunnelKind> parseTunnelKind(std::string_view name);

}  // namespace portwick::protocol
