#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>

namespace portwick {

// Counts bytes held on behalf of a peer (replies waiting to be written, requests being
// worked on) so that whoever takes in more work can wait until enough has drained. Not
// thread-safe: use it from its executor's thread.
class ByteBudget {
 public:
  explicit ByteBudget(const boost::asio::any_io_executor& ex);

  void charge(std::size_t n) { used_ += n; }
  void release(std::size_t n);
  std::size_t used() const { return used_; }

  // Returns once at most `limit` bytes are held (at once when that is so already).
  boost::asio::awaitable<void> waitAtMost(std::size_t limit);

 private:
  std::size_t used_ = 0;
  std::size_t waiters_ = 0;
  boost::asio::steady_timer wake_;  // never expires; cancelling it wakes every waiter
};

}  // namespace portwick
