#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// edge_load: the local TCP and UDP services and their traffic drivers for the end-to-end
// benchmark (HTTP uses nginx and wrk). The same traffic goes to a service directly or
// through a relay; each driver prints one figure.
namespace portwick::bench {

// Bytes per read or write of a TCP stream, on both sides of a transfer.
inline constexpr std::size_t kChunk = std::size_t{256} << 10;

// The local services on 127.0.0.1, ports chosen by the system (printed as "<kind> <port>"):
//   tcp   a framed stream service: 'U' + 8-byte length, then that many bytes in, one byte
//         back; 'D' + 8-byte length, then that many bytes out
//   udp   echoes every datagram
void serve(boost::asio::io_context& io, bool tcp, bool udp);

// MiB/s of `bytes` sent ('U') or received ('D') over one TCP connection to `port`.
double tcpThroughput(boost::asio::io_context& io, std::uint16_t port, char direction,
                     std::uint64_t bytes);

// Echoed datagrams/s of `size` bytes, `window` in flight, for `duration`.
double udpRate(boost::asio::io_context& io, std::uint16_t port, std::size_t size, int window,
               std::chrono::milliseconds duration);

}  // namespace portwick::bench
