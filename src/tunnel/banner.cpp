#include "tunnel/banner.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "protocol/tunnel_kind.hpp"

namespace portwick::tunnel {

std::string readyBanner(const protocol::Message& answer, const Config& cfg) {
  // Every text of the server's answer is shown through displayText: none can forge a line
  // or drive the terminal.
  protocol::Message r;
  r.ListenPort = answer.ListenPort;
  r.AutoSRVConfigured = answer.AutoSRVConfigured;
  r.PublicURL = displayText(answer.PublicURL);
  r.PublicTCPHost = displayText(answer.PublicTCPHost);
  r.AutoSRVHost = displayText(answer.AutoSRVHost);
  r.AutoSRVError = displayText(answer.AutoSRVError);
  std::string out;
  auto line = [&out](std::string_view s) {
    out.append(s);
    out.push_back('\n');
  };
  const std::optional<protocol::TunnelKind> kind = protocol::parseTunnelKind(answer.Proto);
  if (kind == protocol::TunnelKind::HTTP) {
    line("Tunnel active:");
    // Another upstream shows as it is named (https://, unix:, file:).
    line(cfg.Reach.upstream ? fmt::format("  {} -> {}", r.PublicURL, cfg.Reach.upstream->text())
                            : fmt::format("  {} -> http://{}", r.PublicURL, cfg.LocalAddr));
    return out;
  }
  if (kind == protocol::TunnelKind::UDP) {
    line("UDP tunnel active:");
    line(fmt::format("  {}:{} -> {}", r.PublicTCPHost, r.ListenPort, cfg.LocalAddr));
    return out;
  }
  if (kind != protocol::TunnelKind::TCP) return out;

  line("TCP tunnel active:");
  line(fmt::format("  {}:{} -> {}", r.PublicTCPHost, r.ListenPort, cfg.LocalAddr));
  const std::string_view target = trimOneDot(r.PublicTCPHost);
  if (cfg.AppProfile == "minecraft") {
    if (r.AutoSRVConfigured) {
      line(fmt::format("  Minecraft: {}", r.AutoSRVHost));
    } else if (!r.AutoSRVError.empty()) {
      line(fmt::format("  Minecraft SRV auto-config failed: {}", r.AutoSRVError));
      line("  Manual SRV:");
      line(fmt::format("    _minecraft._tcp.{}. IN SRV 0 5 {} {}.", target, r.ListenPort, target));
    }
  }
  if (!cfg.SRVName.empty() && !cfg.SRVService.empty()) {
    line("  SRV:");
    line(fmt::format("    _{}._{}.{}. IN SRV 0 5 {} {}.", cfg.SRVService,
                     cfg.SRVProto.empty() ? "tcp" : cfg.SRVProto, trimOneDot(cfg.SRVName),
                     r.ListenPort, target));
  }
  return out;
}

std::string publicAddress(const protocol::Message& registered) {
  if (protocol::parseTunnelKind(registered.Proto) == protocol::TunnelKind::HTTP) {
    return registered.PublicURL;
  }
  return fmt::format("{}:{}", registered.PublicTCPHost, registered.ListenPort);
}

}  // namespace portwick::tunnel
