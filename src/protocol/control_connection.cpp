#include "protocol/control_connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <iterator>
#include <span>
#include <vector>

#include "common/large_buffers.hpp"
#include "common/would_wait.hpp"
#include "protocol/message_codec.hpp"

namespace portwick::protocol {

namespace asio = boost::asio;

namespace {

// One write hands the socket at most this much, so a long queue is written in steps.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// A write made at once hands the socket at most this many queued messages.
constexpr std::size_t kBuffersAtOnce = 16;
// What a queued message holds beside its bytes: its slot in the queue and the heap's own
// bookkeeping for its buffer.
constexpr std::size_t kEntryOverhead = 64;

}  // namespace

ControlConnection::ControlConnection(asio::ip::tcp::socket socket,
                                     std::shared_ptr<ByteBudget> budget)
    : socket_(std::move(socket)), budget_(std::move(budget)) {
  // Writes are tried at once (flush), so they must never wait; asynchronous operations
  // are unaffected.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

template <class Out>
std::size_t ControlConnection::Entry::unsent(Out out, std::size_t room) const {
  std::size_t added = 0;
  std::size_t skip = sent;
  auto add = [&](const std::string& part) {
    if (added == room) return;
    if (skip >= part.size()) {
      skip -= part.size();
      return;
    }
    *out++ = asio::buffer(part) + skip;
    skip = 0;
    ++added;
  };
  add(wire);
  for (const auto& part : more) add(part);
  return added;
}

void ControlConnection::finish(Entry& e, Result<void> outcome) {
  pendingBytes_ -= e.size;
  if (budget_) budget_->releaseDraining(e.cost);
  // Give the memory back now, not when the writer wakes (a large buffer for the next large
  // message).
  keepLargeBuffer(e.wire);
  for (auto& part : e.more) keepLargeBuffer(part);
  e.more.clear();
  if (e.waiter) settle(*e.waiter, std::move(outcome));
}

void ControlConnection::dropQueue() {
  for (auto& e : queue_) finish(e, fail(*failed_));
  queue_.clear();
}

void ControlConnection::settle(Waiter& w, Result<void> outcome) {
  w.outcome = std::move(outcome);
  w.done.cancel();
}

namespace {

// The bursts open on this thread, and the connections whose writes wait for their end.
struct BurstState {
  int depth = 0;
  std::vector<std::shared_ptr<ControlConnection>> held;
};
thread_local BurstState burst;

}  // namespace

ControlConnection::Burst::Burst() { ++burst.depth; }

ControlConnection::Burst::~Burst() {
  if (--burst.depth > 0) return;
  auto held = std::move(burst.held);
  burst.held.clear();
  for (auto& c : held) {
    c->heldInBurst_ = false;
    c->flush();
  }
}

void ControlConnection::enqueue(Entry e) {
  e.size = e.wire.size();
  e.cost = e.wire.capacity() + kEntryOverhead;
  for (const auto& part : e.more) {
    e.size += part.size();
    e.cost += part.capacity() + kEntryOverhead;
  }
  pendingBytes_ += e.size;
  // The budget bounds memory: a message costs its buffers' whole capacity, not its length.
  if (budget_) budget_->chargeDraining(e.cost);
  queue_.push_back(std::move(e));
  if (burst.depth > 0) {
    if (!heldInBurst_) {
      heldInBurst_ = true;
      burst.held.push_back(shared_from_this());
    }
    return;
  }
  flush();
}

void ControlConnection::flush() {
  if (draining_ || queue_.empty()) return;
  if (failed_) {
    dropQueue();
    return;
  }
  // Nothing is being written: what the socket takes at once goes now, in one call. Most
  // messages then cost that call and no turn of the event loop; the writer takes the rest.
  std::array<asio::const_buffer, kBuffersAtOnce> buffers;
  std::size_t count = 0;
  for (auto it = queue_.begin(); it != queue_.end() && count < buffers.size(); ++it) {
    count += it->unsent(buffers.begin() + count, buffers.size() - count);
  }
  boost::system::error_code ec;
  std::size_t n =
      socket_.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
  if (failedOutright(ec)) {
    failed_ = Error(ec.message());
    dropQueue();
    return;
  }
  while (n > 0) {
    Entry& front = queue_.front();
    const std::size_t left = front.size - front.sent;
    if (n < left) {
      front.sent += n;
      break;
    }
    n -= left;
    finish(front, Result<void>{});
    queue_.pop_front();
  }
  if (!queue_.empty()) {
    draining_ = true;
    asio::co_spawn(socket_.get_executor(), drain(shared_from_this()), asio::detached);
  }
}

asio::awaitable<Result<void>> ControlConnection::write(Message m) {
  WireMessage wire;
  encodeMessage(m, wire.bytes);
  // The serialised form is all that is needed from here on: free the body now (moving it
  // out frees it; assigning an empty message would keep its buffers).
  { const Message consumed = std::move(m); }
  co_return co_await write(std::move(wire));
}

asio::awaitable<Result<void>> ControlConnection::write(WireMessage m) {
  if (failed_) co_return fail(*failed_);
  auto waiter = std::make_shared<Waiter>(socket_.get_executor());
  waiter->done.expires_at(asio::steady_timer::time_point::max());
  enqueue(Entry{std::move(m.bytes), std::move(m.more), waiter});
  while (!waiter->outcome) {
    (void)co_await waiter->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::move(*waiter->outcome);
}

void ControlConnection::send(WireMessage m) {
  if (failed_) return;
  enqueue(Entry{std::move(m.bytes), std::move(m.more), nullptr});
}

asio::awaitable<void> ControlConnection::drain(std::shared_ptr<ControlConnection> self) {
  (void)self;  // keeps the connection alive while queued messages go out
  std::vector<Entry> batch;
  std::vector<asio::const_buffer> buffers;
  while (!queue_.empty()) {
    if (failed_) {
      dropQueue();
      break;
    }
    batch.clear();
    buffers.clear();
    std::size_t bytes = 0;
    while (!queue_.empty() && (batch.empty() || bytes + queue_.front().size <= kBatchBytes)) {
      bytes += queue_.front().size;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    for (const auto& e : batch) e.unsent(std::back_inserter(buffers), e.more.size() + 1);
    auto [ec, n] =
        co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) failed_ = Error(ec.message());
    for (auto& e : batch) {
      if (failed_) {
        finish(e, fail(*failed_));
      } else {
        finish(e, Result<void>{});
      }
    }
  }
  draining_ = false;
}

void ControlConnection::close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace portwick::protocol
