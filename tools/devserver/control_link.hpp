#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "protocol/message.hpp"
#include "protocol/message_decoder.hpp"

namespace portwick::devserver {

// Reads control messages from one socket, refusing any message longer than `limit` bytes,
// so a peer that sends a huge or never-ending value costs at most that much memory.
class BoundedReader {
 public:
  // Clients send large replies one after another: the buffer grown for one serves the next.
  BoundedReader(boost::asio::ip::tcp::socket& socket, std::size_t limit)
      : socket_(socket), decoder_(limit) {
    decoder_.keepCapacityForLargeMessages();
  }

  // The next message; "EOF" (EndOfStream) at a clean end, "control message exceeds N bytes"
  // (TooLarge), or the decoder's or socket's error.
  boost::asio::awaitable<Result<protocol::Message>> read();
  // Bytes received beyond the last message returned.
  std::string takeBuffered() { return decoder_.takeBuffered(); }

 private:
  boost::asio::ip::tcp::socket& socket_;
  protocol::MessageDecoder decoder_;
};

// One client's control connection: a bounded reader and an outgoing queue drained in order
// by one writer task, so messages from many tasks never interleave and nobody waits for a
// slow client. A client that falls more than `maxBacklog` bytes behind is cut off.
class ControlLink : public std::enable_shared_from_this<ControlLink> {
 public:
  ControlLink(boost::asio::ip::tcp::socket socket, std::size_t maxMessage, std::size_t maxBacklog);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  BoundedReader& reader() { return reader_; }
  // The client's address as host:port.
  const std::string& peer() const { return peer_; }

  // Queues `m`, stamped with the time now as a real edge stamps what it sends; false when
  // the link is closed, or closes now because the client lags.
  bool send(protocol::Message m);
  // While one lives, messages sent on the link are only queued; when the last one ends they
  // go to the socket together. For a burst known to come at once (datagrams read in one go).
  class Burst {
   public:
    explicit Burst(ControlLink& link);
    ~Burst();
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

   private:
    std::shared_ptr<ControlLink> link_;
  };

  // Bytes queued and not yet written.
  std::size_t backlog() const { return backlog_; }

  // Writes what is left of the queue until the link closes; spawn it once.
  boost::asio::awaitable<void> writeLoop();

  // Closes the connection; the first reason given is kept.
  void close(std::string reason);
  bool closed() const { return closed_; }
  const std::string& closeReason() const { return reason_; }

 private:
  // Writes what the socket takes of the queue at once, unless a write is in flight or a
  // Burst holds the queue; wakes the writer for the rest.
  void flush();

  boost::asio::ip::tcp::socket socket_;
  BoundedReader reader_;
  std::string peer_;
  std::size_t maxBacklog_;
  std::deque<std::string> queue_;
  std::size_t backlog_ = 0;
  boost::asio::steady_timer wake_;
  int held_ = 0;               // Bursts alive
  std::size_t frontSent_ = 0;  // bytes of the first queued message already written
  bool writing_ = false;       // the writer has a batch in flight
  bool closed_ = false;
  std::string reason_;
};

// host:port of an endpoint ("[::1]:80" for IPv6).
std::string endpointText(const boost::asio::ip::tcp::endpoint& e);

}  // namespace portwick::devserver
