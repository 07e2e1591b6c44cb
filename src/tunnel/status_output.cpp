#include "tunnel/status_output.hpp"

#include <fmt/format.h>

#include <utility>

namespace portwick::tunnel {

namespace {

std::string droppedLine(std::size_t n) { return fmt::format("{} status lines dropped\n", n); }

}  // namespace

StatusOutput::StatusOutput(std::FILE* out, std::size_t maxQueuedBytes)
    : StatusOutput(out, maxQueuedBytes, droppedLine, false) {}

StatusOutput::StatusOutput(std::FILE* out, std::size_t maxQueuedBytes, DroppedLine dropped,
                           bool closeAtEnd)
    : shared_(makeShared(out, maxQueuedBytes, dropped, closeAtEnd)) {}

StatusOutput::StatusOutput(StatusOutput& shared, std::string prefix)
    : StatusOutput(nullptr, &shared, std::move(prefix)) {}

StatusOutput::StatusOutput(std::FILE* out, StatusOutput* shared, std::string prefix)
    : shared_(shared != nullptr ? nullptr
                                : makeShared(out, kDefaultMaxQueuedBytes, droppedLine, false)),
      root_(shared == nullptr          ? nullptr
            : shared->root_ != nullptr ? shared->root_
                                       : shared),
      prefix_(shared != nullptr ? shared->prefix_ + std::move(prefix) : std::string()) {}

std::shared_ptr<StatusOutput::Shared> StatusOutput::makeShared(std::FILE* out,
                                                               std::size_t maxQueuedBytes,
                                                               DroppedLine dropped,
                                                               bool closeAtEnd) {
  auto shared = std::make_shared<Shared>();
  shared->out = out;
  shared->maxQueuedBytes = maxQueuedBytes;
  shared->droppedLine = dropped;
  shared->closeAtEnd = closeAtEnd;
  return shared;
}

StatusOutput::~StatusOutput() {
  if (root_ != nullptr) return;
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
  if (root_ != nullptr) {
    std::string led;
    led.reserve(text.size() + lines * prefix_.size() + prefix_.size());
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t end = text.find('\n', from);
      const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
      led += prefix_;
      led += text.substr(from, next - from);
      from = next;
    }
    root_->print(led, lines);
    return;
  }
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->queuedBytes + text.size() > shared_->maxQueuedBytes) {
      shared_->dropped += lines;
      return;
    }
    if (shared_->dropped > 0) {
      // Output flows again: say what was lost, where it was lost.
      shared_->queue.push_back(shared_->droppedLine(std::exchange(shared_->dropped, 0)));
      shared_->queuedBytes += shared_->queue.back().size();
    }
    shared_->queue.emplace_back(text);
    shared_->queuedBytes += text.size();
    if (!writer_.joinable()) writer_ = std::thread(run, shared_);
  }
  shared_->changed.notify_all();
}

bool StatusOutput::flush(std::chrono::milliseconds timeout) {
  if (root_ != nullptr) return root_->flush(timeout);
  std::unique_lock lock(shared_->mu);
  return shared_->changed.wait_for(lock, timeout, [&] {
    return shared_->queue.empty() && !shared_->writing && shared_->dropped == 0;
  });
}

void StatusOutput::run(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mu);
  for (;;) {
    shared->changed.wait(
        lock, [&] { return shared->stop || !shared->queue.empty() || shared->dropped > 0; });
    if (shared->queue.empty() && shared->dropped == 0) {  // stopped and idle
      if (shared->closeAtEnd) std::fclose(shared->out);
      shared->exited = true;
      shared->changed.notify_all();
      return;
    }
    std::deque<std::string> lines;
    lines.swap(shared->queue);
    if (lines.empty()) {
      // Everything queued went out and lines were lost since: report them now.
      lines.push_back(shared->droppedLine(std::exchange(shared->dropped, 0)));
      shared->queuedBytes += lines.back().size();
    }
    shared->writing = true;
    lock.unlock();
    for (const auto& line : lines) std::fwrite(line.data(), 1, line.size(), shared->out);
    std::fflush(shared->out);
    lock.lock();
    for (const auto& line : lines) shared->queuedBytes -= line.size();
    shared->writing = false;
    shared->changed.notify_all();
  }
}

}  // namespace portwick::tunnel
