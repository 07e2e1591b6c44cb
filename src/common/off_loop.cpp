#include "common/off_loop.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <mutex>
#include <thread>

namespace portwick::detail {

namespace asio = boost::asio;

namespace {

// Threads for blocking work (checking password hashes, reading files, compressing large
// bodies): half the cores, between two (one slow task never holds up every other) and
// eight; made at the first use, and never ended (the process's end does: a task may still
// be on its way back to a loop then).
asio::thread_pool& workers() {
  static auto* pool =
      new asio::thread_pool(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8));
  return *pool;
}

// Whether a loop still takes work back: closed once its context shuts down, so that a
// worker never posts to a loop that is gone.
struct Gate {
  std::mutex mu;
  bool open = true;
};

class GateService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit GateService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate(std::make_shared<Gate>()) {}
  const std::shared_ptr<Gate> gate;

 private:
  void shutdown() override {
    std::lock_guard lock(gate->mu);
    gate->open = false;
  }
};

}  // namespace

void runOffLoop(const asio::any_io_executor& ex, std::function<void()> work,
                std::function<void()> done) {
  std::shared_ptr<Gate> gate =
      asio::use_service<GateService>(asio::query(ex, asio::execution::context)).gate;
  asio::post(workers(), [ex, gate = std::move(gate), work = std::move(work),
                         done = std::move(done)]() mutable {
    work();
    std::lock_guard lock(gate->mu);
    if (gate->open) asio::post(ex, std::move(done));
  });
}

}  // namespace portwick::detail
