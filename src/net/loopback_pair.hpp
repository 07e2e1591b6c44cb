#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

#include "common/result.hpp"

namespace portwick::net {

// Two TCP sockets connected to each other over 127.0.0.1, on the caller's executor: for
// handing a plain socket to code that wants one while this program stands in between.
// The listening socket lives only as long as the connect; a connection from anyone else
// that reaches it first is turned away. Fails with "loopback pair: <cause>".
boost::asio::awaitable<
    Result<std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>>>
loopbackPair();

}  // namespace portwick::net
