#include "setup/loop_pool.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <thread>

#include "common/tasks.hpp"

namespace portwick::setup {

namespace asio = boost::asio;

// A loop of the pool's own. Its client goes before its io_context, its thread before both.
struct LoopPool::Own {
  asio::io_context io{1};
  http::Client web{io.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      // A handler that throws is reported, and the loop goes on with the others (the main
      // loop's tasks report theirs the same way).
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          reportTaskFailure(describeTaskFailure(std::current_exception()));
        }
      }
    });
  }
};

LoopPool::LoopPool(asio::any_io_executor home, http::Client& homeWeb, std::size_t most)
    : home_(std::move(home)), homeWeb_(homeWeb), most_(std::max<std::size_t>(most, 1)) {
  tunnels_.push_back(0);
}

LoopPool::~LoopPool() { stop(); }

std::size_t LoopPool::join() {
  auto fewest = std::min_element(tunnels_.begin(), tunnels_.end());
  std::size_t at = static_cast<std::size_t>(fewest - tunnels_.begin());
  if (*fewest > 0 && tunnels_.size() < most_) {
    own_.push_back(std::make_unique<Own>());
    own_.back()->start();
    tunnels_.push_back(0);
    at = tunnels_.size() - 1;
  }
  ++tunnels_[at];
  return at;
}

void LoopPool::leave(std::size_t loop) {
  if (loop < tunnels_.size() && tunnels_[loop] > 0) --tunnels_[loop];
}

LoopPool::Loop LoopPool::at(std::size_t loop) const {
  if (loop == 0) return {home_, homeWeb_};
  Own& own = *own_[loop - 1];
  return {own.io.get_executor(), own.web};
}

void LoopPool::stop() {
  for (auto& own : own_) {
    own->work.reset();
    own->io.stop();
  }
  for (auto& own : own_) {
    if (own->thread.joinable()) own->thread.join();
  }
}

}  // namespace portwick::setup
