#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

// Moving bytes from one socket to another without copying them through this process, where
// the system can (Linux: splice(2) through a pipe). Used by the pump in pump.hpp.
namespace portwick::net::zero_copy {

using Handle = boost::asio::ip::tcp::socket::native_handle_type;

struct Pipe {
  int read = -1;
  int write = -1;
  std::size_t size = 0;  // bytes it holds when full
  bool valid() const { return read >= 0; }
};

// Whether this system has zero copy; the first call also makes sure that writing to a
// broken connection is a failed write rather than a signal that ends the process.
bool available();
// An empty pipe (from a small per-thread cache); invalid when none can be had.
Pipe take();
// Takes back a pipe that holds no bytes.
void give(Pipe p);
// Closes a pipe that may still hold bytes.
void discard(Pipe p);
// Moves what `socket` has to read into the empty pipe: the count, 0 without error at the
// end of the stream, or 0 with the error (would_block when there is nothing to read).
std::size_t in(Handle socket, const Pipe& p, boost::system::error_code& ec);
// Moves up to `n` bytes from the pipe into `socket`: the count, or 0 with the error.
std::size_t out(const Pipe& p, Handle socket, std::size_t n, boost::system::error_code& ec);

}  // namespace portwick::net::zero_copy
