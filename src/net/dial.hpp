#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace portwick::net {

// Resolves `addr` (host:port; an empty host means localhost) afresh and connects to the
// first address that answers, then tunes the socket (tuneSocket with `keepAlive`). With a
// `limit`, resolution and connect together must finish within it ("dial tcp ADDR: i/o
// timeout" otherwise); without one the system's own connect timeout applies.
// Errors: "dial tcp ADDR: <cause>", "dial tcp: lookup HOST: <cause>".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTCP(
    std::string_view addr, std::chrono::seconds keepAlive,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace portwick::net
