#include "tunnel/config.hpp"

#include <fmt/format.h>

namespace portwick::tunnel {

std::optional<Error> checkConfig(const Config& cfg) {
  if (cfg.Proto != "http" && cfg.Proto != "tcp" && cfg.Proto != "udp") {
    return Error(fmt::format("unsupported proto: {}", cfg.Proto));
  }
  if (cfg.Token.empty()) return Error("token is required");
  return std::nullopt;
}

}  // namespace portwick::tunnel
