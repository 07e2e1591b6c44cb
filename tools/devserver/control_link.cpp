#include "control_link.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <vector>

#include "common/would_wait.hpp"
#include "protocol/message_codec.hpp"

namespace portwick::devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Large reads keep big messages cheap; the decoder grows only as far as a message needs.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// Reads of a message that is already that large ask for this much at a time.
constexpr std::size_t kLargeReadChunk = std::size_t{1} << 20;
// Writes gather queued messages up to about this much at a time.
constexpr std::size_t kWriteBatch = 1 << 20;
}  // namespace

std::string endpointText(const tcp::endpoint& e) {
  const auto a = e.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), e.port())
                   : fmt::format("{}:{}", a.to_string(), e.port());
}

asio::awaitable<Result<protocol::Message>> BoundedReader::read() {
  for (;;) {
    if (auto m = decoder_.next()) co_return std::move(*m);
    auto room = decoder_.prepare(decoder_.receiving() >= 4 * kLargeReadChunk ? kLargeReadChunk
                                                                             : kReadChunk);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    decoder_.commit(n);
    if (ec == asio::error::eof) co_return decoder_.finish();
    if (ec) {
      if (n > 0) continue;
      co_return fail(ec.message());
    }
  }
}

ControlLink::ControlLink(tcp::socket socket, std::size_t maxMessage, std::size_t maxBacklog)
    : socket_(std::move(socket)),
      reader_(socket_, maxMessage),
      maxBacklog_(maxBacklog),
      wake_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
  boost::system::error_code ec;
  // Messages are first written without waiting (send); asynchronous operations are
  // unaffected.
  socket_.non_blocking(true, ec);
  auto remote = socket_.remote_endpoint(ec);
  peer_ = ec ? std::string("unknown peer") : endpointText(remote);
}

bool ControlLink::send(protocol::Message m) {
  if (closed_) return false;
  m.CreatedAt = protocol::Timestamp::of(std::chrono::system_clock::now());
  std::string wire = protocol::encodeMessage(m);
  if (backlog_ + wire.size() > maxBacklog_) {
    close(fmt::format("client is not reading: more than {} bytes unsent", maxBacklog_));
    return false;
  }
  backlog_ += wire.size();
  queue_.push_back(std::move(wire));
  if (held_ == 0) flush();
  return !closed_;
}

ControlLink::Burst::Burst(ControlLink& link) : link_(link.shared_from_this()) { ++link_->held_; }

ControlLink::Burst::~Burst() {
  if (--link_->held_ == 0) link_->flush();
}

void ControlLink::flush() {
  if (closed_ || writing_ || queue_.empty()) return;
  // No write in flight: what the socket takes at once goes now, in one call and without
  // waking the writer, which takes only the rest.
  std::array<asio::const_buffer, 16> buffers;
  std::size_t count = 0;
  for (auto it = queue_.begin(); it != queue_.end() && count < buffers.size(); ++it) {
    buffers[count++] = asio::buffer(*it);
  }
  buffers.front() += frontSent_;
  boost::system::error_code ec;
  std::size_t n =
      socket_.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
  if (failedOutright(ec)) {
    close(fmt::format("write failed: {}", ec.message()));
    return;
  }
  while (n > 0) {
    const std::size_t left = queue_.front().size() - frontSent_;
    if (n < left) {
      frontSent_ += n;
      break;
    }
    n -= left;
    backlog_ -= queue_.front().size();
    queue_.pop_front();
    frontSent_ = 0;
  }
  if (!queue_.empty()) wake_.cancel();
}

asio::awaitable<void> ControlLink::writeLoop() {
  auto self = shared_from_this();
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  while (!closed_) {
    if (queue_.empty()) {
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    batch.clear();
    buffers.clear();
    std::size_t bytes = 0;
    while (!queue_.empty() && (batch.empty() || bytes + queue_.front().size() <= kWriteBatch)) {
      bytes += queue_.front().size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    for (const auto& b : batch) buffers.push_back(asio::buffer(b));
    buffers.front() += frontSent_;
    frontSent_ = 0;
    writing_ = true;
    auto [ec, n] =
        co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    writing_ = false;
    if (closed_) break;  // close() has dropped the queue and its count
    backlog_ -= bytes;
    if (ec) close(fmt::format("write failed: {}", ec.message()));
  }
}

void ControlLink::close(std::string reason) {
  if (closed_) return;
  closed_ = true;
  reason_ = std::move(reason);
  queue_.clear();
  frontSent_ = 0;
  backlog_ = 0;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  wake_.cancel();
}

}  // namespace portwick::devserver
