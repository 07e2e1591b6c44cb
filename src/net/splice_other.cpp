#include "net/splice.hpp"

namespace portwick::net {

// No zero-copy path on this system.
boost::asio::awaitable<PumpEnd> pump(boost::asio::ip::tcp::socket& from,
                                     boost::asio::ip::tcp::socket& to) {
  return copyPump(from, to);
}

}  // namespace portwick::net
