#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "protocol/message.hpp"

namespace portwick::tunnel {

// Sends one message to the server on the control connection that a forwarder's work came
// from. The outcome is not reported: a lost connection drops the message.
using SendFunc = std::function<boost::asio::awaitable<void>(protocol::Message)>;

}  // namespace portwick::tunnel
