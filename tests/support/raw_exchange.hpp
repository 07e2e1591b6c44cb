#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace portwick::test {

// Connects to `at`, writes `request` and reads until the server closes the connection:
// everything the server sent, or "connect: ..." when it could not be reached.
boost::asio::awaitable<std::string> exchangeRaw(boost::asio::ip::tcp::endpoint at,
                                                std::string request);

}  // namespace portwick::test
