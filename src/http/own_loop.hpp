#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/tasks.hpp"
#include "http/client.hpp"

namespace portwick::http {

// An event loop of its own, run by the calling thread, and the HTTP client of that loop:
// for a command that waits on the network and has nothing else to run meanwhile. Objects
// that use the loop's executor are declared after it, so that they go before it does.
class OwnLoop {
 public:
  OwnLoop() = default;
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  Client& web() { return web_; }
  // Ends a run() from any thread: it returns at once, its task not ended, and a run()
  // that has not begun returns as soon as it does.
  void stop() { io_.stop(); }

  // Runs `task` to its end and gives what it gave; then the loop stops, so that nothing it
  // left behind (an idle connection that a host keeps open) holds the caller. Fails with
  // "internal error: <what>" when an exception escapes the task, and with
  // "internal error: <notEnded>" when the task ends neither way (it was cancelled).
  template <class T>
  Result<T> run(boost::asio::awaitable<T> task,
                std::string_view notEnded = "the operation did not end") {
    std::optional<T> out;
    std::optional<Error> failure;
    boost::asio::co_spawn(
        io_,
        [&out, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
          out.emplace(co_await std::move(task));
        },
        [this, &failure](const std::exception_ptr& e) {
          if (auto what = describeTaskFailure(e); !what.empty()) {
            failure = Error("internal error: " + what);
          }
          io_.stop();
        });
    io_.run();
    if (out) return std::move(*out);
    return fail(failure ? std::move(*failure) : Error("internal error: " + std::string(notEnded)));
  }

 private:
  boost::asio::io_context io_{1};
  Client web_{io_.get_executor()};
};

// Runs `op(web)`, an awaitable operation, to its end on an OwnLoop, with `web` the loop's
// HTTP client; for commands that make one web request after another.
template <class T, class Op>
Result<T> runBlocking(Op&& op) {
  OwnLoop loop;
  return loop.run<T>(op(loop.web()));
}

}  // namespace portwick::http
