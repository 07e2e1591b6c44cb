#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace portwick::client {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6addr]:port".
Result<HostPort> splitHostPort(std::string_view addr);

// Resolves `addr` (host:port) afresh and connects to the first address that answers, with
// Nagle's algorithm off and keep-alive probes after `keepAlive` of idle time.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTCP(
    std::string_view addr, std::chrono::seconds keepAlive);

// Turns Nagle's algorithm off and keep-alive on (`keepAlive` idle time and interval).
void tuneSocket(boost::asio::ip::tcp::socket& s, std::chrono::seconds keepAlive);

}  // namespace portwick::client
