#include <boost/asio/error.hpp>

#include "net/zero_copy.hpp"

// No zero-copy path on this system: pumps copy through a buffer.
namespace portwick::net::zero_copy {

bool available() { return false; }
Pipe take() { return Pipe{}; }
void give(Pipe) {}
void discard(Pipe) {}

std::size_t in(Handle, const Pipe&, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

std::size_t out(const Pipe&, Handle, std::size_t, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

}  // namespace portwick::net::zero_copy
