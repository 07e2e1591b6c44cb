#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tunnel/status_output.hpp"

namespace portwick::observe {

// Where the event log's lines go: standard error, or a file appended to. The lines of one
// turn of the event loop are handed over together to a writer thread (a StatusOutput), so
// the loop never waits for the output: when it does not take them (a full pipe), at most
// maxQueuedBytes wait, later lines are dropped, and once it flows again a line
// {"time":...,"event":"dropped","lines":N} says how many were lost. Lines may be written
// from any thread (tunnels on other loops); they are handed over on its executor's.
class LogOutput : public std::enable_shared_from_this<LogOutput> {
 public:
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;

  // Standard error when `path` is empty; otherwise the file, created with permission bits
  // 0600 when missing. Fails when the file cannot be opened ("open PATH: ...").
  static Result<std::shared_ptr<LogOutput>> open(boost::asio::any_io_executor ex,
                                                 const std::string& path,
                                                 std::size_t maxQueuedBytes = kMaxQueuedBytes);
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Queues one whole line (its line feed included) to go out at the end of this turn.
  void write(std::string_view line);
  // Hands over what is queued and waits until it has been written (false on timeout). For
  // tests; the tunnel never waits for its log.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  LogOutput(boost::asio::any_io_executor ex, std::FILE* out, bool ownsOut,
            std::size_t maxQueuedBytes);
  void handOver();

  boost::asio::any_io_executor ex_;
  tunnel::StatusOutput out_;
  std::mutex mu_;  // over what waits for the hand-over
  std::string pending_;
  std::size_t pendingLines_ = 0;
  bool handOverDue_ = false;
};

}  // namespace portwick::observe
