#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace portwick::net {

struct HostPort {
  std::string host;
  std::string port;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits "host:port" or "[v6addr]:port". The host may be empty (":80"); the port is not
// checked. Fails on a missing port, a missing "]", or colons outside brackets.
Result<HostPort> splitHostPort(std::string_view addr);

// Joins `host` and `port` as "host:port", with the host in brackets when it holds a colon
// (an IPv6 address: "[::1]:8003") and is not bracketed already.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace portwick::net
