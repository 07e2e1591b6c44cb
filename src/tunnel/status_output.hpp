#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace portwick::tunnel {

// Where a running tunnel's status lines go (standard output by default): the banner,
// "control connection lost: ...", rejected connections, UDP errors.
//
// Writing never blocks the caller: lines are handed to a writer thread. When the output
// does not take them (a full pipe that nobody reads), at most `maxQueuedBytes` wait; later
// lines are dropped and counted, and once the output flows again one line
// "N status lines dropped" says how many were lost. A write that the output refuses part
// way (a full disk) never leaves half a line for the next one to be glued to: the rest of
// that line goes first once writing works again, and the lines after it are counted as
// dropped. (The event log writes its lines the same way, with a line of its own for the
// count.)
class StatusOutput {
 public:
  static constexpr std::size_t kDefaultMaxQueuedBytes = 256 << 10;

  // The line that reports `n` lost lines.
  using DroppedLine = std::string (*)(std::size_t n);

  explicit StatusOutput(std::FILE* out = stdout,
                        std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes);
  // As above, reporting lost lines with `dropped`; with `closeAtEnd` the output is closed
  // once the last line is out.
  StatusOutput(std::FILE* out, std::size_t maxQueuedBytes, DroppedLine dropped, bool closeAtEnd);
  ~StatusOutput();
  StatusOutput(const StatusOutput&) = delete;
  StatusOutput& operator=(const StatusOutput&) = delete;

  // Queues `text` (whole lines, `lines` of them: what a drop counts) for the output.
  void print(std::string_view text, std::size_t lines = 1);

  // Waits until every queued line has been written and flushed (false on timeout). For
  // tests and orderly ends; the tunnel itself never waits for its output.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  // Queued text: `count` lines, or the report of `reported` lost ones.
  struct Lines {
    std::string text;
    std::size_t count = 1;
    std::size_t reported = 0;
  };
  struct Shared {
    std::FILE* out;
    std::size_t maxQueuedBytes;
    DroppedLine droppedLine;
    bool closeAtEnd = false;
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Lines> queue;
    std::size_t queuedBytes = 0;
    std::size_t dropped = 0;      // lines dropped from a full queue, not yet reported
    std::size_t refused = 0;      // lines the output refused, not yet reported
    // The rest of a line that the output took only part of: it goes before anything else.
    // Touched by the writer alone.
    std::string unfinished;
    bool cut = false;      // `unfinished` holds something, as the writer last left it
    bool writing = false;  // the writer holds lines that it has taken off the queue
    bool stop = false;
    bool exited = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);
  // Writes `batch` after what is unfinished; returns the lines that could not be written.
  static std::size_t writeBatch(Shared& shared, const std::deque<Lines>& batch);

  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

}  // namespace portwick::tunnel
