/*
 * Refuses a configuration before any connection is made, testing the protocol first, so a bad one
 * hides a missing token.
 */
#include "tunnel/config.hpp"

#include <fmt/format.h>

#include "protocol/tunnel_kind.hpp"

namespace portwick::tunnel {

std::optional<Error> checkConfig(const Config& cfg) {
  if (!protocol::parseTunnelKind(cfg.Proto)) {
    return Error(fmt::format("unsupported proto: {}", cfg.Proto));
  }
  if (cfg.Token.empty()) return Error("token is required");
  return std::nullopt;
}

}  // namespace portwick::tunnel
