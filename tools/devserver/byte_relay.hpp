#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "common/counter.hpp"
#include "protocol/attach_line_end.hpp"

namespace portwick::devserver {

// Carries bytes both ways between `visitor` and `client` until both directions have ended.
// The end of one side's stream reaches the other as a half-close, so a visitor that stops
// sending still gets its answer; a failure in either direction closes both sockets.
// `in` and `out` count the bytes from the visitor and from the client; they must outlive
// the relay. `clientLineEnd` takes the attach message's line feed out of the client's
// bytes if it has not arrived yet.
boost::asio::awaitable<void> relayBothWays(boost::asio::ip::tcp::socket visitor,
                                           boost::asio::ip::tcp::socket client, Counter& in,
                                           Counter& out, protocol::AttachLineEnd clientLineEnd);

}  // namespace portwick::devserver
