/*
 * Sets the options through the overloads that report errors by code, so a refused one does not
 * stop the next.
 */
#include "net/socket_options.hpp"

namespace portwick::net {

void tuneSocket(boost::asio::ip::tcp::socket& s, std::chrono::seconds keepAlive) {
  boost::system::error_code ignored;
  s.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  s.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  setKeepAliveTimes(s, keepAlive);
}

}  // namespace portwick::net
