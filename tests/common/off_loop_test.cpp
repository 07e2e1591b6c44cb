#include "common/off_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/tasks.hpp"
#include "support/run_until.hpp"

namespace portwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The work runs on another thread while the loop goes on: here the work waits for a task of
// the loop, which could never run if the work held the loop.
TEST(OffLoopTest, TheLoopRunsOnWhileTheWorkRuns) {
  asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id worker;
  std::optional<int> result;
  spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    std::function<int()> work = [&] {
      worker = std::this_thread::get_id();
      return released.wait_for(10s) == std::future_status::ready ? 42 : -1;
    };
    result = co_await offLoop(std::move(work));
  });
  spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    release.set_value();
    co_return;
  });
  ASSERT_TRUE(test::runUntil(
      io, [&] { return result.has_value(); }, 20s));
  EXPECT_EQ(*result, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
}

// A loop that is gone before its work ends is left alone: the outcome is dropped, nothing
// is posted to it (the sanitizers would see a use after free).
TEST(OffLoopTest, ALoopGoneBeforeItsWorkEndsIsLeftAlone) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  {
    asio::io_context io;
    spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
      std::function<int()> work = [&] {
        started = true;
        released.wait();
        return 1;
      };
      co_await offLoop(std::move(work));
      ADD_FAILURE() << "the caller of a loop that is gone never resumes";
    });
    ASSERT_TRUE(test::runUntil(io, [&] { return started.load(); }));
  }
  release.set_value();
  // Both workers busy with new work at once: the earlier work has ended, posting included.
  // (A mutex and a condition, not std::latch, whose wait hangs in the Windows build.)
  std::mutex mu;
  std::condition_variable arrived;
  int waiting = 0;
  asio::io_context next;
  int ended = 0;
  for (int i = 0; i < 2; ++i) {
    spawnTask(next.get_executor(), [&]() -> asio::awaitable<void> {
      std::function<bool()> work = [&] {
        std::unique_lock lock(mu);
        ++waiting;
        arrived.notify_all();
        return arrived.wait_for(lock, 10s, [&] { return waiting == 2; });
      };
      if (co_await offLoop(std::move(work))) ++ended;
    });
  }
  ASSERT_TRUE(test::runUntil(
      next, [&] { return ended == 2; }, 20s));
}

}  // namespace
}  // namespace portwick
