#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace portwick::net {

// How one direction of a spliced pair ended.
enum class PumpEnd {
  endOfStream,  // the source reported end of stream; every byte read was written
  readFailed,   // reading the source failed, or the source was closed under the pump
  writeFailed,  // writing the destination failed, or it was closed under the pump
};

// Copies bytes from `from` to `to` as they arrive, with no framing, until one of the ends
// above. While `from` has nothing to read the pump only waits for readiness and holds no
// buffer and no pipe, so an idle direction costs little memory. On Linux the bytes move
// through a pipe with splice(2) and never enter this process; elsewhere, or when the system
// refuses to splice, they are copied through a buffer borrowed for each burst. Puts both
// sockets in non-blocking mode. Closing either socket (or cancelling) makes it end.
boost::asio::awaitable<PumpEnd> pump(boost::asio::ip::tcp::socket& from,
                                     boost::asio::ip::tcp::socket& to);

// The portable path of pump: the same contract, copying through a buffer.
boost::asio::awaitable<PumpEnd> copyPump(boost::asio::ip::tcp::socket& from,
                                         boost::asio::ip::tcp::socket& to);

}  // namespace portwick::net
