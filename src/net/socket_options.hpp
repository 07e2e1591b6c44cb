#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace portwick::net {

// Turns Nagle's algorithm off and keep-alive on, with `keepAlive` as both the idle time
// before the first probe and the time between probes. Failures are ignored: a socket that
// refuses an option still works.
void tuneSocket(boost::asio::ip::tcp::socket& s, std::chrono::seconds keepAlive);

// Sets the keep-alive idle time and probe interval, where the system lets us (per platform).
void setKeepAliveTimes(boost::asio::ip::tcp::socket& s, std::chrono::seconds keepAlive);

// Acknowledges what `s` has received at once rather than at the delayed-acknowledgement
// timer, where the system lets us (Linux: TCP_QUICKACK, which lasts until the connection
// next goes back and forth). For a reader that waits for more from a peer whose next small
// write its Nagle algorithm holds until the last one is acknowledged. Failures are ignored.
void acknowledgeNow(boost::asio::ip::tcp::socket& s);

// A socket option holding one int, for options that Asio has no type for.
template <int Level, int Name>
class IntOption {
 public:
  explicit IntOption(int value) : value_(value) {}
  template <class Protocol>
  int level(const Protocol&) const {
    return Level;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return Name;
  }
  template <class Protocol>
  const void* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value_;
  }

 private:
  int value_;
};

}  // namespace portwick::net
