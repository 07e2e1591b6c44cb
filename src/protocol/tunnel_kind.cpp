/*
 * Maps tunnel kinds to their names and back by scanning one shared table, so a new kind needs only
 * a row here; without one its name comes back empty and its text does not parse.
 */
#include "protocol/tunnel_kind.hpp"

#include <array>
#include <utility>

namespace portwick::protocol {

namespace {

constexpr std::array<std::pair<TunnelKind, std::string_view>, 3> kNames{{
    {TunnelKind::HTTP, "http"},
    {TunnelKind::TCP, "tcp"},
    {TunnelKind::UDP, "udp"},
}};

}  // namespace

std::string_view tunnelKindName(TunnelKind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  return {};
}

std::optional<TunnelKind> parseTunnelKind(std::string_view name) {
  for (const auto& [kind, n] : kNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

}  // namespace portwick::protocol
