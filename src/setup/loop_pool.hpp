#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "http/client.hpp"

namespace portwick::setup {

// The event loops that the tunnels of one process run on: the caller's own (loop 0), and
// up to `most` - 1 more, each run by a thread of its own, with the HTTP client of that
// loop. A loop is added only when a tunnel joins while every loop has one already, so there
// are never more loops than tunnels have run at once; none is taken away (a loop without
// tunnels waits at no cost). Use it from the caller's loop.
class LoopPool {
 public:
  struct Loop {
    boost::asio::any_io_executor executor;
    http::Client& web;
  };

  // `home` is the caller's loop and `homeWeb` its HTTP client; `most` counts it (0 is 1).
  LoopPool(boost::asio::any_io_executor home, http::Client& homeWeb, std::size_t most);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The loop for a tunnel that starts: one without tunnels, else a new one while there may
  // be more, else the first of those with the fewest. It counts the tunnel until leave().
  std::size_t join();
  void leave(std::size_t loop);
  Loop at(std::size_t loop) const;
  std::size_t size() const { return tunnels_.size(); }
  // Tunnels counted on `loop`.
  std::size_t tunnelsOn(std::size_t loop) const { return tunnels_[loop]; }

  // Ends the threads of the loops after the caller's; what was on them stays as it is, not
  // run, and goes with the pool. Before the objects on those loops go, so that none goes
  // while its loop runs.
  void stop();

 private:
  struct Own;

  boost::asio::any_io_executor home_;
  http::Client& homeWeb_;
  std::size_t most_;
  std::vector<std::size_t> tunnels_;       // per loop, the caller's first
  std::vector<std::unique_ptr<Own>> own_;  // loops 1, 2, ...
};

}  // namespace portwick::setup
