#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace portwick::net {

// Takes every datagram waiting on a UDP socket with as few system calls as the system
// allows (Linux: recvmmsg(2), one call for a burst; elsewhere one call per datagram), so
// that a burst is read, and can be passed on, in one go.
//
// The datagrams of the last receive() stay readable until the next one. One batch may
// serve many sockets on one thread, as long as each caller copies out what it needs before
// another receive().
class DatagramBatch {
 public:
  // Room for `count` datagrams of up to `maxSize` bytes each (memory is taken at the first
  // receive, and only the pages that datagrams fill become resident). `oneByOne` reads
  // with one call per datagram even where a batched call exists (for tests of that path).
  DatagramBatch(std::size_t count, std::size_t maxSize, bool oneByOne = false);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Reads, without waiting, up to count() datagrams waiting on `socket`: how many, or 0
  // with the error (would_block when none waits; connection_refused for a port-unreachable
  // report on a connected socket, which is no datagram). An error that follows some
  // datagrams is reported by the next call.
  std::size_t receive(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

  // The i-th datagram of the last receive: its bytes, cut to maxSize when it was longer.
  std::string_view data(std::size_t i) const;
  // Whether the i-th datagram was longer than maxSize (so data() holds only its start).
  bool tooLong(std::size_t i) const;
  // Who sent the i-th datagram.
  boost::asio::ip::udp::endpoint sender(std::size_t i) const;
  // Whether the last receive found the socket's queue emptied (fewer than count() were
  // waiting), so that reading again at once would find nothing.
  bool drained() const { return drained_; }
  std::size_t count() const { return count_; }

 private:
  struct Native;

  std::size_t slotSize() const { return maxSize_ + 1; }  // one byte more tells too long
  std::size_t receiveOneByOne(boost::asio::ip::udp::socket& socket,
                              boost::system::error_code& ec);

  std::size_t count_;
  std::size_t maxSize_;
  bool oneByOne_;
  std::unique_ptr<char[]> bytes_;  // count_ slots of slotSize()
  std::vector<std::size_t> sizes_;
  std::vector<boost::asio::ip::udp::endpoint> senders_;
  std::unique_ptr<Native> native_;
  bool drained_ = false;
};

}  // namespace portwick::net
