#include "common/tasks.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>

namespace portwick {

namespace asio = boost::asio;

std::string describeTaskFailure(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == asio::error::operation_aborted) return {};
    return x.what();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void reportTaskFailure(const std::string& what) {
  fmt::print(stderr, "portwick: internal error: {}\n", what);
  std::fflush(stderr);
}

TaskGroup::TaskGroup(asio::any_io_executor ex, TaskFailureHandler onFailure)
    : ex_(std::move(ex)), onFailure_(std::move(onFailure)) {}

TaskGroup::~TaskGroup() { cancelAll(); }

void TaskGroup::spawn(asio::awaitable<void> task) {
  auto it = state_->tasks.emplace(state_->tasks.end());
  // The task holds the group's state: its cancellation signal must outlive the task even
  // when the group itself goes first.
  asio::co_spawn(
      ex_, std::move(task),
      asio::bind_cancellation_slot(it->slot(), [state = state_, it, onFailure = onFailure_,
                                                ex = ex_](const std::exception_ptr& e) {
        if (auto what = describeTaskFailure(e); !what.empty()) onFailure(what);
        // The signal's slot is still in use while this handler runs: forget the task
        // once the handler has returned.
        asio::post(ex, [state, it] { state->tasks.erase(it); });
      }));
}

void TaskGroup::cancelAll() {
  for (auto& signal : state_->tasks) signal.emit(asio::cancellation_type::terminal);
}

}  // namespace portwick
