/*
 * Splits an address at its last colon and joins the parts again, with brackets keeping an IPv6
 * host's colons apart from the port's.
 */
#include "net/host_port.hpp"

#include <fmt/format.h>

namespace portwick::net {

Result<HostPort> splitHostPort(std::string_view addr) {
  auto missingPort = [&] { return fail(fmt::format("address {}: missing port in address", addr)); };
  auto tooMany = [&] { return fail(fmt::format("address {}: too many colons in address", addr)); };
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return fail(fmt::format("address {}: missing ']' in address", addr));
    }
    // Tested before the colon's place: in "[::1]" the last colon lies inside the brackets, and the
    // next test would report too many colons.
    if (close + 1 == addr.size()) return missingPort();
    if (close + 1 != colon) return tooMany();
    host = addr.substr(1, close - 1);
  } else {
    host = addr.substr(0, colon);
    // An unbracketed "::1" splits into ":" and "1"; the colon left in the host gives it away.
    if (host.find(':') != std::string_view::npos) return tooMany();
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out;
  // Three more for two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace portwick::net
