#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "common/result.hpp"
#include "common/tasks.hpp"
#include "http/client.hpp"

namespace portwick::account {

// Runs `op(web)`, an awaitable operation, to its end on an io_context of its own, with `web`
// the HTTP client of that io_context, and returns what it gave. For commands that make one
// web request after another and have nothing else to do meanwhile. Fails only when an
// exception escapes the operation.
template <class T, class Op>
Result<T> runBlocking(Op&& op) {
  boost::asio::io_context io(1);
  std::optional<T> out;
  std::optional<Error> failure;
  {
    http::Client web(io.get_executor());
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await op(web)); },
        [&](const std::exception_ptr& e) {
          if (auto what = describeTaskFailure(e); !what.empty()) {
            failure = Error("internal error: " + what);
          }
          io.stop();  // whatever the operation left behind (idle connections) ends here
        });
    io.run();
  }
  if (out) return std::move(*out);
  return fail(failure ? std::move(*failure) : Error("internal error: the operation did not end"));
}

}  // namespace portwick::account
