#include "net/datagrams.hpp"

#include <algorithm>
#include <cstring>

#include "common/would_wait.hpp"

#ifdef __linux__
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#endif

namespace portwick::net {

namespace asio = boost::asio;
using asio::ip::udp;

#ifdef __linux__
// The headers recvmmsg(2) fills, kept between calls.
struct DatagramBatch::Native {
  explicit Native(std::size_t n) : headers(n), vectors(n), addresses(n) {}
  std::vector<mmsghdr> headers;
  std::vector<iovec> vectors;
  std::vector<sockaddr_storage> addresses;
};
#else
struct DatagramBatch::Native {};
#endif

DatagramBatch::DatagramBatch(std::size_t count, std::size_t maxSize, bool oneByOne)
    : count_(std::max<std::size_t>(count, 1)),
      maxSize_(maxSize),
      oneByOne_(oneByOne),
      sizes_(count_),
      senders_(count_) {}

DatagramBatch::~DatagramBatch() = default;

std::string_view DatagramBatch::data(std::size_t i) const {
  return {bytes_.get() + i * slotSize(), std::min(sizes_[i], maxSize_)};
}

bool DatagramBatch::tooLong(std::size_t i) const { return sizes_[i] > maxSize_; }

udp::endpoint DatagramBatch::sender(std::size_t i) const { return senders_[i]; }

std::size_t DatagramBatch::receive(udp::socket& socket, boost::system::error_code& ec) {
  drained_ = false;
  // Not zeroed: only the bytes that datagrams fill are ever read.
  if (!bytes_) bytes_ = std::make_unique_for_overwrite<char[]>(count_ * slotSize());
#ifdef __linux__
  if (!oneByOne_) {
    if (!native_) {
      native_ = std::make_unique<Native>(count_);
      // Set up once: bytes_ is never reallocated after the first receive, so these pointers stay
      // good.
      for (std::size_t i = 0; i < count_; ++i) {
        native_->vectors[i] = {bytes_.get() + i * slotSize(), slotSize()};
      }
    }
    for (std::size_t i = 0; i < count_; ++i) {
      msghdr& h = native_->headers[i].msg_hdr;
      // The kernel writes the name length and flags back into each header, so they are reset
      // before every call.
      h = {};
      h.msg_name = &native_->addresses[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &native_->vectors[i];
      h.msg_iovlen = 1;
    }
    int got;
    do {
      got = ::recvmmsg(socket.native_handle(), native_->headers.data(),
                       static_cast<unsigned>(count_), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      ec.assign(errno, boost::system::system_category());
      if (errno == EAGAIN || errno == EWOULDBLOCK) drained_ = true;
      return 0;
    }
    ec.clear();
    const auto n = static_cast<std::size_t>(got);
    for (std::size_t i = 0; i < n; ++i) {
      const mmsghdr& m = native_->headers[i];
      // With maxSize 1500 a slot has 1501 bytes: a datagram of 1501 fits without the flag, one of
      // 3000 is flagged, and both get size 1501, which tooLong() reports.
      sizes_[i] = (m.msg_hdr.msg_flags & MSG_TRUNC) != 0 ? slotSize() : m.msg_len;
      udp::endpoint& from = senders_[i];
      if (m.msg_hdr.msg_namelen > 0 && m.msg_hdr.msg_namelen <= from.capacity()) {
        std::memcpy(from.data(), &native_->addresses[i], m.msg_hdr.msg_namelen);
        from.resize(m.msg_hdr.msg_namelen);
      } else {
        // Clears the sender that an earlier batch left in this slot.
        from = udp::endpoint();
      }
    }
    // A full batch says nothing about what still waits, so only a short one counts as drained.
    drained_ = n < count_;
    return n;
  }
#endif
  return receiveOneByOne(socket, ec);
}

std::size_t DatagramBatch::receiveOneByOne(udp::socket& socket, boost::system::error_code& ec) {
  ec.clear();
  std::size_t n = 0;
  while (n < count_) {
    boost::system::error_code one;
    const std::size_t size = socket.receive_from(
        asio::buffer(bytes_.get() + n * slotSize(), slotSize()), senders_[n], 0, one);
    // Some systems refuse a datagram longer than the buffer rather than cut it.
    if (one == asio::error::message_size) {
      sizes_[n++] = slotSize();
      continue;
    }
    if (one) {
      if (wouldWait(one)) drained_ = true;
      if (n == 0) ec = one;
      return n;
    }
    sizes_[n++] = size;
  }
  ec.clear();
  return n;
}

}  // namespace portwick::net
