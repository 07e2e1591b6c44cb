#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string_view>

#include "common/result.hpp"

namespace portwick::net {

// Resolves `addr` (host:port; an empty host means localhost) as a UDP address, afresh on
// every call, and returns the first address. A numeric host and port need no lookup.
// Errors: "address ADDR: <cause>" for a malformed address, "lookup HOST: <cause>".
boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>> resolveUDP(std::string_view addr);

}  // namespace portwick::net
