#pragma once

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <exception>
#include <utility>

namespace portwick {

// Starts a task on `ex`. Our tasks report failures as values; an exception that still
// escapes one (a bug) is printed rather than lost.
template <class Executor, class Awaitable>
void spawnTask(Executor ex, Awaitable&& task) {
  boost::asio::co_spawn(ex, std::forward<Awaitable>(task), [](std::exception_ptr e, auto&&...) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      fmt::print(stderr, "portwick: internal error: {}\n", x.what());
    } catch (...) {
      fmt::print(stderr, "portwick: internal error\n");
    }
  });
}

}  // namespace portwick
