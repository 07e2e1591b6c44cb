#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "http/local_stream.hpp"

// One keep-alive connection of the local client to the service, with the watchdog that
// bounds each exchange on it.
namespace portwick::http {

// A connection to the local service and its read buffer. Use it from one thread: the
// executor of its socket. The watchdog holds it weakly: a connection that is dropped takes
// its pending wait with it.
struct LocalConnection : std::enable_shared_from_this<LocalConnection> {
  using Clock = boost::asio::steady_timer::clock_type;

  explicit LocalConnection(LocalStream s);
  explicit LocalConnection(boost::asio::ip::tcp::socket s)
      : LocalConnection(LocalStream(std::move(s))) {}

  // Whether the connection, idle since its last exchange, is still as it was left: the
  // service has neither closed it, nor broken it, nor sent anything unasked on it.
  bool stillOpen();

  // Bounds the exchange about to start: at `until` its socket operations are cancelled
  // and `timedOut` tells why. The timer is set only when none is pending: an exchange
  // that ends in time leaves it to wake once, later, and find nothing to do.
  void arm(Clock::time_point until) {
    timedOut = false;
    deadline = until;
    active = true;
    if (!watching) watch();
  }
  // The exchange is over, or waits for something other than the service.
  void disarm() { active = false; }

  LocalStream socket;  // TCP, TLS or a unix-domain socket
  boost::asio::steady_timer timer;
  boost::beast::flat_buffer buffer;
  Clock::time_point deadline;
  Clock::time_point idleSince;  // while in the pool
  bool active = false;          // an exchange is in progress
  bool watching = false;        // a wait of the timer is pending
  bool timedOut = false;

 private:
  void watch();
};

}  // namespace portwick::http
