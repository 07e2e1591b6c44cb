/*
 * Lets coroutines sleep on a shared timer that release cancels to wake them, after which
 * waitAtMost checks its limit again.
 */
#include "common/byte_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace portwick {

namespace asio = boost::asio;

ByteBudget::ByteBudget(const asio::any_io_executor& ex) : wake_(ex) {}

void ByteBudget::release(std::size_t n) {
  used_ = n > used_ ? 0 : used_ - n;
  if (waiters_ > 0) wake_.cancel();
}

asio::awaitable<void> ByteBudget::waitAtMost(std::size_t limit) {
  while (used_ > limit) co_await released();
}

asio::awaitable<void> ByteBudget::released() {
  // Only the first waiter sets the expiry, since setting it cancels waits already pending.
  if (waiters_ == 0) wake_.expires_at(asio::steady_timer::time_point::max());
  ++waiters_;
  auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  --waiters_;
  (void)ec;  // woken by a release (or cancelled)
}

}  // namespace portwick
