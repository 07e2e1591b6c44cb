#include "common/tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <vector>

namespace portwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits on a timer far in the future; records whether the wait was cut short.
asio::awaitable<void> waitLong(bool& cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  // as_tuple hands the error back as a value. Without it a cancelled wait would throw, and the
  // next line would never record it.
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  cancelled = ec == asio::error::operation_aborted;
}

TEST(TaskGroupTest, CountsRunningTasksAndCancelsThem) {
  asio::io_context io;
  std::vector<std::string> failures;
  TaskGroup group(io.get_executor(), [&](const std::string& w) { failures.push_back(w); });
  bool a = false, b = false;
  group.spawn(waitLong(a));
  group.spawn(waitLong(b));
  group.spawn([]() -> asio::awaitable<void> { co_return; }());
  // The time limit is needed: with two one-hour timers pending, a plain run would not return.
  io.run_for(20ms);
  EXPECT_EQ(group.size(), 2u) << "the finished task should be forgotten";

  group.cancelAll();
  // The cancelled waits resume only when the context runs again, so the flags cannot be checked
  // before this.
  io.run_for(20ms);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(failures.empty()) << "cancellation is not a failure: " << failures.front();
}

TEST(TaskGroupTest, EscapingExceptionsAreReported) {
  asio::io_context io;
  std::vector<std::string> failures;
  TaskGroup group(io.get_executor(), [&](const std::string& w) { failures.push_back(w); });
  group.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception is thrown inside the
    // task and not while spawn's argument is evaluated.
    co_return;
  }());
  group.spawn([]() -> asio::awaitable<void> {
    throw std::bad_alloc();
    co_return;
  }());
  io.run_for(20ms);
  EXPECT_EQ(failures, (std::vector<std::string>{"boom", "std::bad_alloc"}));
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroupTest, TasksOutliveTheGroupsOwnerUntilCancelled) {
  asio::io_context io;
  // Declared outside the block because the task writes to it by reference after the group is gone.
  bool cancelled = false;
  {
    TaskGroup group(io.get_executor());
    group.spawn(waitLong(cancelled));
    io.run_for(10ms);
  }  // destroying the group cancels what still runs, safely
  io.run_for(20ms);
  EXPECT_TRUE(cancelled);
}

// The owner of tasks that must run to their end (a stopped tunnel's TCP pairs) hears when
// the last one has, and not before.
TEST(TaskGroupTest, SaysWhenTheLastTaskHasEnded) {
  asio::io_context io;
  const auto turn = [&io] {
    io.restart();
    io.run_for(10ms);
  };
  TaskGroup group(io.get_executor());
  int told = 0;
  group.whenEmpty([&] { ++told; });
  turn();
  EXPECT_EQ(told, 1) << "with nothing running, at once";

  asio::steady_timer first(io, 1h), second(io, 1h);
  for (auto* t : {&first, &second}) {
    group.spawn([](asio::steady_timer& t) -> asio::awaitable<void> {
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }(*t));
  }
  group.whenEmpty([&] { ++told; });
  turn();
  first.cancel();
  turn();
  EXPECT_EQ(told, 1) << "one task still runs";
  second.cancel();
  turn();
  EXPECT_EQ(told, 2);
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace portwick
