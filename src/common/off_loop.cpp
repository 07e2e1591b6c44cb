#include "common/off_loop.hpp"

#include <algorithm>
#include <thread>

namespace portwick {

boost::asio::thread_pool& offLoopWorkers() {
  // Never destroyed: a task may still be on its way back to a loop when the process ends.
  static boost::asio::thread_pool* const workers = new boost::asio::thread_pool(
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8));
  return *workers;
}

}  // namespace portwick
