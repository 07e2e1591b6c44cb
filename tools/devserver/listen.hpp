#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace portwick::devserver {

// The address of `host` (an IP literal or a name, resolved now, the first IPv4 answer
// preferred). Blocks while resolving: for start-up only.
Result<boost::asio::ip::address> resolveHost(std::string_view host);

// A listening TCP socket at address:port; port 0 lets the system choose.
Result<boost::asio::ip::tcp::acceptor> listenTCP(const boost::asio::any_io_executor& ex,
                                                 const boost::asio::ip::address& address,
                                                 std::uint16_t port);

// A listening TCP socket at `requested` when that is a port (1 to 65535) that can be bound,
// else at a port the system chooses.
Result<boost::asio::ip::tcp::acceptor> listenTCPPreferring(const boost::asio::any_io_executor& ex,
                                                           const boost::asio::ip::address& address,
                                                           std::int64_t requested);

// The UDP counterpart of listenTCPPreferring.
Result<boost::asio::ip::udp::socket> bindUDPPreferring(const boost::asio::any_io_executor& ex,
                                                       const boost::asio::ip::address& address,
                                                       std::int64_t requested);

}  // namespace portwick::devserver
