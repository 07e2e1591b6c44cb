#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace portwick {

// What to do with an exception that escaped a task (a bug, or memory running out): by
// default a line "portwick: internal error: <what>" on standard error.
using TaskFailureHandler = std::function<void(const std::string& what)>;

// The text of an escaped exception, or empty when `e` is null or only reports that the
// task was cancelled (which is how cancelled tasks end, not a failure).
std::string describeTaskFailure(const std::exception_ptr& e);

// The default failure handler.
void reportTaskFailure(const std::string& what);

// Starts a coroutine on `ex` that nothing tracks; an exception that escapes it is reported.
template <class Executor, class Awaitable>
void spawnTask(Executor ex, Awaitable&& task, TaskFailureHandler onFailure = reportTaskFailure) {
  boost::asio::co_spawn(ex, std::forward<Awaitable>(task),
                        [onFailure = std::move(onFailure)](const std::exception_ptr& e, auto&&...) {
                          if (auto what = describeTaskFailure(e); !what.empty()) onFailure(what);
                        });
}

// Owns coroutines spawned on one executor: knows how many still run and can cancel them
// all. Tasks keep running when the group's owner moves on (they are not tied to any one
// connection); destroying the group cancels those still running. Not thread-safe: use it
// from the executor's own thread.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex,
                     TaskFailureHandler onFailure = reportTaskFailure);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task`; it counts as running until it has completed.
  void spawn(boost::asio::awaitable<void> task);
  // Tasks started and not yet completed.
  std::size_t size() const { return state_->tasks.size() - state_->ended.size(); }
  // Asks every running task to stop (terminal cancellation); each ends at its next wait.
  void cancelAll();
  // Calls `f` once no task runs (posted; at once when none runs now). One wish at a time:
  // a later one replaces it.
  void whenEmpty(std::function<void()> f);

 private:
  struct Task {
    boost::asio::cancellation_signal signal;
    bool ended = false;
  };
  struct State {
    std::list<Task> tasks;
    std::vector<std::list<Task>::iterator> ended;  // still listed, to be forgotten
    bool groupGone = false;
    std::function<void()> whenEmpty;
  };
  boost::asio::any_io_executor ex_;
  TaskFailureHandler onFailure_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace portwick
