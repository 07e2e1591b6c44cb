#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>

#include "common/counter.hpp"

namespace portwick {

// Counts bytes held on behalf of a peer (replies waiting to be written, requests being
// worked on) so that whoever takes in more work can wait until enough has drained. Use it
// from its executor's thread; used() may be read from any thread.
class ByteBudget {
 public:
  explicit ByteBudget(const boost::asio::any_io_executor& ex);

  void charge(std::size_t n) { used_ += n; }
  void release(std::size_t n);
  std::size_t used() const { return static_cast<std::size_t>(used_.get()); }

  // The same for bytes that only the peer can free, by reading (replies queued for it):
  // they count in used() too.
  void chargeDraining(std::size_t n) {
    draining_ += n;
    used_ += n;
  }
  void releaseDraining(std::size_t n) {
    draining_ = n > draining_ ? 0 : draining_ - n;
    release(n);
  }
  std::size_t draining() const { return draining_; }

  // Returns once at most `limit` bytes are held (at once when that is so already).
  boost::asio::awaitable<void> waitAtMost(std::size_t limit);
  // Returns after the next release.
  boost::asio::awaitable<void> released();

 private:
  Counter used_;
  std::size_t draining_ = 0;
  std::size_t waiters_ = 0;
  boost::asio::steady_timer wake_;  // never expires; cancelling it wakes every waiter
};

}  // namespace portwick
