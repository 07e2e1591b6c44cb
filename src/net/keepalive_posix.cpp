/*
 * Sets keep-alive timing and asks for prompt acknowledgement through whichever TCP options the
 * system's headers define; a missing option compiles to nothing and a refused one is ignored, so
 * callers never learn of either.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "net/socket_options.hpp"

namespace portwick::net {

void setKeepAliveTimes(boost::asio::ip::tcp::socket& s, std::chrono::seconds keepAlive) {
  const int secs = static_cast<int>(keepAlive.count());
  boost::system::error_code ignored;
#if defined(TCP_KEEPIDLE)
  s.set_option(IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ignored);
#elif defined(TCP_KEEPALIVE)  // the idle time's name on macOS
  s.set_option(IntOption<IPPROTO_TCP, TCP_KEEPALIVE>(secs), ignored);
#endif
#if defined(TCP_KEEPINTVL)
  // The probe interval repeats the idle time: with 30, probing starts after 30 idle seconds and
  // unanswered probes follow 30 seconds apart.
  s.set_option(IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(secs), ignored);
#endif
}

void acknowledgeNow(boost::asio::ip::tcp::socket& s) {
#if defined(TCP_QUICKACK)
  boost::system::error_code ignored;
  s.set_option(IntOption<IPPROTO_TCP, TCP_QUICKACK>(1), ignored);
#else
  (void)s;
#endif
}

}  // namespace portwick::net
