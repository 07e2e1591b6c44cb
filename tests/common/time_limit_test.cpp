#include "common/time_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace portwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits `d` on a timer; yields `d` in milliseconds, or -1 when the wait was cancelled.
asio::awaitable<int> waitFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? -1 : static_cast<int>(d.count());
}

TEST(WithinTimeLimitTest, WhicheverEndsFirstDecides) {
  struct Case {
    std::chrono::milliseconds op, limit;
    std::optional<int> want;
  };
  const Case cases[] = {
      {0ms, 1h, 0},             // the operation ends first: its result
      {1h, 0ms, std::nullopt},  // the limit ends first: nothing, the operation cancelled
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { got = co_await withinTimeLimit(waitFor(c.op), c.limit); },
        asio::detached);
    // Returns only once both the operation and the timer have ended: nothing waits an hour.
    io.run();
    ASSERT_TRUE(got.has_value()) << "op " << c.op.count() << "ms: never completed";
    EXPECT_EQ(*got, c.want) << "op " << c.op.count() << "ms, limit " << c.limit.count() << "ms";
  }
}

}  // namespace
}  // namespace portwick
