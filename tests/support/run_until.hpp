#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace portwick::test {

// Runs `io` on this thread in short slices until `done` holds or `limit` passes (so `done`
// may also watch what other threads do); whether `done` held. An io_context that ran out of
// work is restarted, so that work posted since still runs.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace portwick::test
