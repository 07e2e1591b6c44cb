#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Work that blocks for a while (checking a password hash, reading a file, compressing a
// large body: milliseconds) done away from the event loop, on a small pool of threads that the whole process shares,
// its outcome handed back to the loop that asked for it.
namespace portwick {

namespace detail {
// Runs `work` on a worker thread, then posts `done` to `ex`, unless `ex`'s loop has shut
// down meanwhile: then `done` is dropped on the worker, never run. Neither may touch
// objects of the loop; `done` runs on the loop.
void runOffLoop(const boost::asio::any_io_executor& ex, std::function<void()> work,
                std::function<void()> done);
}  // namespace detail

// The value of `work`, computed on a worker thread while the calling coroutine waits (and
// every other task of its loop runs on). A cancelled caller ends when it next waits; the
// work itself always runs to its end. `work` must not touch what the caller's loop owns
// meanwhile: hand it values, take its result. Pass a named object (std::move(work)), never
// a lambda written in the co_await expression: g++ 12 may destroy such a temporary twice.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offLoop(Work work) {
  namespace asio = boost::asio;
  using T = std::invoke_result_t<Work&>;
  const auto ex = co_await asio::this_coro::executor;
  // On the loop: the outcome, once it has come back, and the wait for it.
  struct Slot {
    explicit Slot(const asio::any_io_executor& e)
        : landed(e, asio::steady_timer::time_point::max()) {}
    std::optional<T> value;
    asio::steady_timer landed;  // cancelled when `value` is set
  };
  auto slot = std::make_shared<Slot>(ex);
  // The worker's own copies: the work, and the outcome; nothing it holds belongs to the loop.
  auto held = std::make_shared<Work>(std::move(work));
  auto computed = std::make_shared<std::optional<T>>();
  detail::runOffLoop(
      ex, [held, computed] { computed->emplace((*held)()); },
      [computed, weak = std::weak_ptr<Slot>(slot)] {
        if (auto s = weak.lock()) {
          s->value = std::move(*computed);
          s->landed.cancel();
        }
      });
  while (!slot->value) (void)co_await slot->landed.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*slot->value);
}

}  // namespace portwick
