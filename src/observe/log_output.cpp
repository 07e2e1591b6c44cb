/*
 * Gathers log lines in one string under a mutex and passes them to the StatusOutput in batches.
 * The first write after a hand-over posts one handOver to the executor, and later writes only
 * append until it runs. flush and the destructor hand over directly, without waiting for that
 * post.
 */
#include "observe/log_output.hpp"

#include <boost/asio/post.hpp>

#include "observe/log_line.hpp"
#include "platform/files.hpp"

namespace portwick::observe {

namespace {

std::string droppedLine(std::size_t n) {
  return LogLine(std::chrono::system_clock::now(), "dropped").number("lines", n).finish();
}

}  // namespace

LogOutput::LogOutput(boost::asio::any_io_executor ex, std::FILE* out, bool ownsOut,
                     std::size_t maxQueuedBytes)
    : ex_(std::move(ex)), out_(out, maxQueuedBytes, droppedLine, ownsOut) {}

LogOutput::~LogOutput() { handOver(); }

Result<std::shared_ptr<LogOutput>> LogOutput::open(boost::asio::any_io_executor ex,
                                                   const std::string& path,
                                                   std::size_t maxQueuedBytes) {
  if (path.empty()) {
    return std::shared_ptr<LogOutput>(new LogOutput(std::move(ex), stderr, false, maxQueuedBytes));
  }
  auto file = platform::openForAppending(path);
  if (!file) return fail(std::move(file).error());
  return std::shared_ptr<LogOutput>(new LogOutput(std::move(ex), *file, true, maxQueuedBytes));
}

void LogOutput::write(std::string_view line) {
  std::lock_guard lock(mu_);
  pending_ += line;
  ++pendingLines_;
  if (handOverDue_) return;
  handOverDue_ = true;
  // The weak pointer keeps a waiting post from prolonging the object's life; if the object is gone
  // by then, its destructor has already handed the lines over.
  boost::asio::post(ex_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->handOver();
  });
}

void LogOutput::handOver() {
  std::lock_guard lock(mu_);
  // Reset even when nothing is pending, as after a flush that overtook the post; otherwise write
  // would never post again.
  handOverDue_ = false;
  if (pending_.empty()) return;
  out_.print(pending_, pendingLines_);
  // A burst's buffer is not kept.
  if (pending_.capacity() > (std::size_t{64} << 10)) {
    pending_ = std::string();
  } else {
    pending_.clear();
  }
  pendingLines_ = 0;
}

bool LogOutput::flush(std::chrono::milliseconds timeout) {
  handOver();
  return out_.flush(timeout);
}

}  // namespace portwick::observe
