#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

// The PROXY protocol header that tells a local TCP service who the visitor is: version 1
// (a text line) or version 2 (binary), written before the visitor's first byte.
namespace portwick::net {

// The visitor's address and port as the edge reports it ("a.b.c.d:port", "[v6]:port"; an
// IPv4-mapped IPv6 address as its IPv4 address); nothing when it is not one.
std::optional<boost::asio::ip::tcp::endpoint> visitorEndpoint(std::string_view remote);

// The header of `version` (1 or 2) for a connection from `source` to `destination` (the
// tunnel's public address, when it is an address). Without a source: version 1 says
// "PROXY UNKNOWN", version 2 sends the LOCAL command. Without a destination, or with one
// of the other family, the destination is the zero address of the source's family at the
// destination's port (0 without one).
std::string proxyProtocolHeader(int version,
                                const std::optional<boost::asio::ip::tcp::endpoint>& source,
                                const std::optional<boost::asio::ip::tcp::endpoint>& destination);

}  // namespace portwick::net
