#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace portwick::devserver {

// Carries bytes both ways between `visitor` and `client` until both directions have ended.
// The end of one side's stream reaches the other as a half-close, so a visitor that stops
// sending still gets its answer; a failure in either direction closes both sockets.
// `in` and `out` count the bytes from the visitor and from the client; they must outlive
// the relay.
boost::asio::awaitable<void> relayBothWays(boost::asio::ip::tcp::socket visitor,
                                           boost::asio::ip::tcp::socket client, std::uint64_t& in,
                                           std::uint64_t& out);

}  // namespace portwick::devserver
