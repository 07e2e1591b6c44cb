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

namespace detail {
// `work` as a coroutine of its own, `work` kept in its frame.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runWork(Work work) {
  co_return work();
}
}  // namespace detail

// Runs `work` on one of those threads and resumes the caller on its own executor with what
// `work` returned. `work` must not touch what the caller's loop owns meanwhile: hand it
// values, take its result. Pass a named object, never a lambda written in the co_await
// expression: g++ 12 destroys such a temporary twice.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offLoop(Work work) {
  auto task = detail::runWork(std::move(work));
  auto done = boost::asio::co_spawn(offLoopWorkers(), std::move(task), boost::asio::use_awaitable);
  co_return co_await std::move(done);
}

}  // namespace portwick
