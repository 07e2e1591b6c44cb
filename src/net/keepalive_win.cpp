#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/socket_options.hpp"

namespace portwick::net {

namespace {

// Windows 10 takes these per-socket options; older mingw headers lack their names.
constexpr int kKeepIdle = 3;       // TCP_KEEPIDLE
constexpr int kKeepInterval = 17;  // TCP_KEEPINTVL

}  // namespace

void setKeepAliveTimes(boost::asio::ip::tcp::socket& s, std::chrono::seconds keepAlive) {
  const int secs = static_cast<int>(keepAlive.count());
  boost::system::error_code ignored;
  s.set_option(IntOption<IPPROTO_TCP, kKeepIdle>(secs), ignored);
  s.set_option(IntOption<IPPROTO_TCP, kKeepInterval>(secs), ignored);
}

// Windows has no such switch per read; its acknowledgement delay is the system's.
void acknowledgeNow(boost::asio::ip::tcp::socket&) {}

}  // namespace portwick::net
