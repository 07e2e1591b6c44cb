#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_budget.hpp"
#include "common/result.hpp"
#include "protocol/message.hpp"
#include "protocol/message_codec.hpp"

namespace portwick::protocol {

// One control connection's socket and its serialised writer. Tasks that answer on the
// connection share it through a shared_ptr and may outlive the session's use of it: once
// closed, their writes fail quietly and never reach a newer connection.
//
// Messages go out whole, never interleaved, in the order write() was called. A message that
// finds no write in flight is handed to the socket at once, as far as the socket takes it
// without waiting; one writer drains what is left and whatever queues up meanwhile, in one
// write. Queued messages are charged to the budget (when one is given) at what they hold in
// memory until they are written or dropped, so the session can stop taking in work while
// the peer does not read.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  explicit ControlConnection(boost::asio::ip::tcp::socket socket,
                             std::shared_ptr<ByteBudget> budget = nullptr);

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Queues `m` (serialised at once, so the caller's copy can go) and returns once it has
  // been written. After a write fails, this and every later write fail at once and send
  // nothing.
  boost::asio::awaitable<Result<void>> write(Message m);
  // The same for a message already in its wire form.
  boost::asio::awaitable<Result<void>> write(WireMessage m);
  // Queues `m` behind every message queued before it and returns at once; whether it is
  // written is not reported (after a failure it is dropped).
  void send(WireMessage m);

  // While one lives on this thread, control writes on this thread are queued rather than
  // tried at once; when the last one ends, each connection written to hands its queue to
  // the socket together. For messages known to come in a burst (datagrams read in one go),
  // so that they cost one system call rather than one each.
  class Burst {
   public:
    Burst();
    ~Burst();
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;
  };

  // Bytes queued and not yet written.
  std::size_t pendingBytes() const { return pendingBytes_; }
  // The failure that this connection keeps, if any.
  const std::optional<Error>& failure() const { return failed_; }

  // Closes the socket; pending and later writes fail.
  void close();

 private:
  // A writer that waits for its message's outcome.
  struct Waiter {
    std::optional<Result<void>> outcome;
    boost::asio::steady_timer done;  // cancelled when `outcome` is set
    explicit Waiter(const boost::asio::any_io_executor& ex) : done(ex) {}
  };
  struct Entry {
    std::string wire;
    std::vector<std::string> more;   // the rest of the message, after `wire`
    std::shared_ptr<Waiter> waiter;  // none for send()
    std::size_t cost = 0;            // what it is charged to the budget
    std::size_t sent = 0;            // bytes of the message already written
    std::size_t size = 0;            // bytes of the message
    // Adds what is left to write of the message to `out`, at most `room` buffers; how many.
    template <class Out>
    std::size_t unsent(Out out, std::size_t room) const;
  };
  void enqueue(Entry e);
  // Writes what the socket takes of the queue at once, unless a write is in flight; starts
  // the writer for the rest.
  void flush();
  boost::asio::awaitable<void> drain(std::shared_ptr<ControlConnection> self);
  void finish(Entry& e, Result<void> outcome);
  // Fails every queued message with the kept failure.
  void dropQueue();
  static void settle(Waiter& w, Result<void> outcome);

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<ByteBudget> budget_;
  std::deque<Entry> queue_;
  std::size_t pendingBytes_ = 0;
  bool draining_ = false;
  bool heldInBurst_ = false;  // its queue waits for the end of a Burst
  std::optional<Error> failed_;
};

}  // namespace portwick::protocol
