#include "common/tasks.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <utility>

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

TaskGroup::~TaskGroup() {
  state_->groupGone = true;
  cancelAll();
}

void TaskGroup::spawn(asio::awaitable<void> task) {
  // Tasks that ended since the last start are forgotten now: their completions have long
  // returned, and with them every use of their cancellation signals.
  for (auto ended : state_->ended) state_->tasks.erase(ended);
  state_->ended.clear();
  auto it = state_->tasks.emplace(state_->tasks.end());
  // The task holds the group's state: its cancellation signal must outlive the task even
  // when the group itself goes first.
  asio::co_spawn(
      ex_, std::move(task),
      asio::bind_cancellation_slot(
          it->signal.slot(),
          [state = state_, it, onFailure = onFailure_, ex = ex_](const std::exception_ptr& e) {
            if (auto what = describeTaskFailure(e); !what.empty()) onFailure(what);
            // The signal is still in use until the task's own teardown, after this handler,
            // is over: it is forgotten at the group's next start, or, when the group is gone
            // and nothing will start again, once this handler has returned.
            it->ended = true;
            if (state->groupGone) {
              asio::post(ex, [state, it] { state->tasks.erase(it); });
            } else {
              state->ended.push_back(it);
              if (state->whenEmpty && state->tasks.size() == state->ended.size()) {
                asio::post(ex, std::exchange(state->whenEmpty, nullptr));
              }
            }
          }));
}

void TaskGroup::whenEmpty(std::function<void()> f) {
  if (size() == 0) {
    state_->whenEmpty = nullptr;
    asio::post(ex_, std::move(f));
  } else {
    state_->whenEmpty = std::move(f);
  }
}

void TaskGroup::cancelAll() {
  for (auto& t : state_->tasks) {
    if (!t.ended) t.signal.emit(asio::cancellation_type::terminal);
  }
}

}  // namespace portwick
