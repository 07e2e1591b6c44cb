#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace portwick {

// The few threads of the process that do work which would hold up an event loop: reading
// a file, compressing a large body. Made at first use and kept for the life of the process.
boost::asio::thread_pool& offLoopWorkers();

// Runs `work` on one of those threads and resumes the caller on its own executor with what
// `work` returned. `work` must not touch what the caller's loop owns meanwhile: hand it
// values, take its result.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offLoop(Work work) {
  using R = std::invoke_result_t<Work&>;
  co_return co_await boost::asio::co_spawn(
      offLoopWorkers(),
      [w = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return w(); },
      boost::asio::use_awaitable);
}

}  // namespace portwick
