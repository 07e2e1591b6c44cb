#include "tunnel/status_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/files.hpp"

namespace portwick::tunnel {

namespace {

std::string droppedLine(std::size_t n) { return fmt::format("{} status lines dropped\n", n); }

}  // namespace

StatusOutput::StatusOutput(std::FILE* out, std::size_t maxQueuedBytes)
    : StatusOutput(out, maxQueuedBytes, droppedLine, false) {}

StatusOutput::StatusOutput(std::FILE* out, std::size_t maxQueuedBytes, DroppedLine dropped,
                           bool closeAtEnd)
    : shared_(std::make_shared<Shared>()) {
  shared_->out = out;
  shared_->maxQueuedBytes = maxQueuedBytes;
  shared_->droppedLine = dropped;
  shared_->closeAtEnd = closeAtEnd;
}

StatusOutput::~StatusOutput() {
  if (!writer_.joinable()) {
    if (shared_->closeAtEnd) std::fclose(shared_->out);
    return;
  }
  bool exited;
  {
    std::unique_lock lock(shared_->mu);
    shared_->stop = true;
    shared_->changed.notify_all();
    // Lines still queued go out first, unless the output is stuck.
    exited =
        shared_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->exited; });
  }
  // A writer stuck in a write that nobody reads keeps what it needs alive and ends on its
  // own, or with the process.
  if (exited) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

void StatusOutput::print(std::string_view text, std::size_t lines) {
  if (text.empty()) return;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->queuedBytes + text.size() > shared_->maxQueuedBytes) {
      shared_->dropped += lines;
      return;
    }
    if (shared_->dropped > 0) {
      // Output flows again: say what was lost, where it was lost.
      const std::size_t n = std::exchange(shared_->dropped, 0);
      shared_->queue.push_back({shared_->droppedLine(n), 0, n});
      shared_->queuedBytes += shared_->queue.back().text.size();
    }
    shared_->queue.push_back({std::string(text), lines});
    shared_->queuedBytes += text.size();
    if (!writer_.joinable()) writer_ = std::thread(run, shared_);
  }
  shared_->changed.notify_all();
}

bool StatusOutput::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  return shared_->changed.wait_for(lock, timeout, [&] {
    return shared_->queue.empty() && !shared_->writing && shared_->dropped == 0 &&
           shared_->refused == 0 && !shared_->cut;
  });
}

void StatusOutput::run(const std::shared_ptr<Shared>& shared) {
  // After a refused write, the output is tried again this often while anything waits.
  constexpr auto kRetry = std::chrono::seconds(1);
  std::unique_lock lock(shared->mu);
  bool triedAfterStop = false;
  for (;;) {
    auto stuck = [&] { return shared->refused > 0 || shared->cut; };
    auto due = [&] { return !shared->queue.empty() || shared->dropped > 0 || stuck(); };
    if (!stuck()) {
      shared->changed.wait(lock, [&] { return shared->stop || due(); });
    } else if (!shared->stop) {
      shared->changed.wait_for(lock, kRetry,
                               [&] { return shared->stop || !shared->queue.empty(); });
    }
    if (shared->stop && (!due() || (stuck() && triedAfterStop))) {
      // Stopped, and idle or still unable to write: what is left is lost with the process.
      if (shared->closeAtEnd) std::fclose(shared->out);
      shared->exited = true;
      shared->changed.notify_all();
      return;
    }
    std::deque<Lines> batch;
    batch.swap(shared->queue);
    // Lines that the output refused come before the batch; lines that a full queue
    // dropped while nothing was queued after them, after it.
    for (std::size_t* lost : {&shared->refused, &shared->dropped}) {
      if (*lost == 0) continue;
      const std::size_t n = std::exchange(*lost, 0);
      Lines report{shared->droppedLine(n), 0, n};
      shared->queuedBytes += report.text.size();
      if (lost == &shared->refused) {
        batch.push_front(std::move(report));
      } else {
        batch.push_back(std::move(report));
      }
    }
    triedAfterStop = shared->stop;
    shared->writing = true;
    lock.unlock();
    const std::size_t lost = writeBatch(*shared, batch);
    lock.lock();
    for (const auto& lines : batch) shared->queuedBytes -= lines.text.size();
    shared->refused += lost;
    shared->cut = !shared->unfinished.empty();
    shared->writing = false;
    shared->changed.notify_all();
  }
}

std::size_t StatusOutput::writeBatch(Shared& shared, const std::deque<Lines>& batch) {
  auto linesIn = [](std::string_view text, std::size_t from) {
    return static_cast<std::size_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), '\n'));
  };
  std::size_t lost = 0;
  bool refused = false;
  if (!shared.unfinished.empty()) {
    const auto done = platform::writeToStream(shared.out, shared.unfinished);
    shared.unfinished.erase(0, done.written);
    refused = !shared.unfinished.empty();
  }
  for (const auto& lines : batch) {
    if (refused) {
      lost += lines.count + lines.reported;
      continue;
    }
    const std::string_view text = lines.text;
    const auto done = platform::writeToStream(shared.out, text);
    if (!done.failed) continue;
    refused = true;
    const std::size_t at = done.written;
    std::size_t next = at;  // the first line not begun
    if (at > 0 && text[at - 1] != '\n') {
      // Part of a line went out: its rest goes first next time, so that no line is glued
      // to it.
      const std::size_t end = text.find('\n', at);
      next = end == std::string_view::npos ? text.size() : end + 1;
      shared.unfinished.assign(text.substr(at, next - at));
    }
    if (lines.reported > 0) {
      if (at == 0) lost += lines.reported;  // a report cut short still says what it counts
    } else {
      // A status counted as one line may span several: never count more than it holds.
      lost += at == 0 ? lines.count : std::min(linesIn(text, next), lines.count);
    }
  }
  return lost;
}

}  // namespace portwick::tunnel
