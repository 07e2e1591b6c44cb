/*
 * Plays the server side of the control protocol for tests, on one I/O thread. Each accepted
 * connection is read in a loop; its first message decides whether it is a control or a data
 * connection, puts it in the matching list and may trigger a scripted reply. What tests look at
 * (messages, raw bytes, payload, lists) is guarded by mu_ and announced through changed_, which
 * the wait methods use. Sockets, outboxes and the pause and flush flags belong to the I/O thread,
 * so test threads reach them through post(). Connections stay in accepted_ for the server's
 * lifetime, which keeps the bare `this` in posted work valid.
 */
#include "support/fake_control_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "protocol/message_codec.hpp"
#include "protocol/message_decoder.hpp"
#include "protocol/message_types.hpp"

namespace portwick::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// The port is read and the first accept queued before the thread starts, since run() would return
// at once without pending work.
FakeControlServer::FakeControlServer()
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

// The closing is posted because the I/O thread may be using these sockets at that moment.
FakeControlServer::~FakeControlServer() {
  // Closing everything completes every pending operation, so the thread's run() returns.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& c : accepted_) {
      c->socket_.close(ignored);
      if (c->resume_) *c->resume_ = nullptr;  // a paused reader holds itself: let it go
    }
  });
  thread_.join();
}

std::string FakeControlServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeControlServer::setRegisterReply(RegisterReply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

void FakeControlServer::setAttachReply(AttachReply reply) {
  std::lock_guard lock(mu_);
  attachReply_ = std::move(reply);
}

// Waits until the acceptor is closed, so new connections are refused once this returns while
// existing ones carry on. It must not be called from a reply callback: that runs on the I/O
// thread, which would then wait for itself.
void FakeControlServer::stopAccepting() {
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

// Returns encoded bytes, not a message, so that a test can cut or alter them before they are sent.
std::string FakeControlServer::attachReply(std::string type, std::string error) {
  protocol::Message m;
  m.Type = std::move(type);
  m.Error = std::move(error);
  return protocol::encodeMessage(m);
}

protocol::Message FakeControlServer::registered(std::string proto, std::string tunnelID,
                                                std::int64_t port) {
  protocol::Message m;
  m.Type = protocol::msg::kRegistered;
  m.Proto = std::move(proto);
  m.TunnelID = std::move(tunnelID);
  m.ListenPort = port;
  if (m.Proto == "http") {
    m.PublicURL = "https://" + m.TunnelID + ".tunnel.example.com";
  } else {
    m.PublicTCPHost = "edge.example.com";
  }
  return m;
}

// Each accept queues the next one, and the chain ends when the acceptor is closed. A connection
// enters accepted_ before it has sent anything, so acceptedCount() can be ahead of the two lists
// filled by firstMessage().
void FakeControlServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true));
    std::shared_ptr<Connection> c(new Connection(*this, std::move(socket)));
    {
      std::lock_guard lock(mu_);
      accepted_.push_back(c);
    }
    changed_.notify_all();
    read(c);
    accept();
  });
}

// The step function holds a pointer to itself, which keeps the buffer, decoder and connection
// alive from one read to the next. It must be cleared when reading ends, or none of them would be
// released.
void FakeControlServer::read(std::shared_ptr<Connection> c) {
  auto buf = std::make_shared<std::vector<char>>(64 * 1024);
  auto decoder = std::make_shared<protocol::MessageDecoder>();
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, c, buf, decoder, step] {
    c->socket_.async_read_some(
        asio::buffer(*buf),
        [this, c, buf, decoder, step](boost::system::error_code ec, std::size_t n) {
          std::optional<protocol::Message> first;
          {
            std::lock_guard lock(mu_);
            const std::string_view bytes(buf->data(), n);
            // After a tcp_attach the bytes bypass the decoder, since tunnel data need not form
            // messages.
            if (c->data_) {
              c->appendPayload(bytes);
            } else {
              c->raw_.append(bytes);
              decoder->feed(bytes);
            }
            while (!c->data_) {
              auto m = decoder->next();
              if (!m) break;
              if (!*m) {
                // The client must only ever send messages that decode.
                ADD_FAILURE() << "the client sent bytes that do not decode as a message: "
                              << m->error().text() << "\nreceived so far: " << c->raw_;
                ec = asio::error::invalid_argument;  // stop reading this connection
                break;
              }
              c->messages_.push_back(**m);
              // Only the first message decides the kind of connection; later ones are just
              // recorded.
              if (c->messages_.size() > 1) continue;
              first = c->messages_[0];
              if (first->Type == protocol::msg::kTCPAttach) {
                // Raw bytes from here on.
                c->data_ = true;
                // One read can hold the attach message and the first tunnel bytes. If 44 bytes
                // came in and the decoder still holds the last 4, "\nabc", raw_ is cut to 40;
                // appendPayload() then returns the line feed to raw_ and puts "abc" in the
                // payload.
                const std::string rest = decoder->takeBuffered();
                c->raw_.resize(c->raw_.size() - rest.size());
                c->appendPayload(rest);
              }
            }
            // Marks the end of reading, whether through the end of the stream, a socket error or
            // bytes that do not decode.
            if (ec) c->closed_ = true;
          }
          changed_.notify_all();
          // Called after mu_ is released, because firstMessage() locks it again.
          if (first) firstMessage(c, *first);
          // A pause takes effect here, after the read already in progress has delivered its bytes.
          // The step is parked for resumeReading().
          if (!ec && c->paused_) {
            c->resume_ = step;
          } else if (!ec) {
            (*step)();
          } else {
            *step = nullptr;  // break the self-reference
          }
        });
  };
  (*step)();
}

// The index passed to the callback counts within its own list from 0: the first data connection
// gets 0 even after five control connections. The callback is copied and run without the lock, so
// it may call methods that take mu_. With no callback, or no answer from it, the connection stays
// open and silent.
void FakeControlServer::firstMessage(const std::shared_ptr<Connection>& c,
                                     const protocol::Message& m) {
  std::optional<AttachAnswer> answer;
  {
    std::unique_lock lock(mu_);
    if (c->data_) {
      dataConnections_.push_back(c);
      const std::size_t index = dataConnections_.size() - 1;
      AttachReply reply = attachReply_;
      lock.unlock();
      changed_.notify_all();
      if (reply) answer = reply(m, index);
    } else {
      connections_.push_back(c);
      const std::size_t index = connections_.size() - 1;
      RegisterReply reply = reply_;
      lock.unlock();
      changed_.notify_all();
      if (reply) {
        if (auto registered = reply(m, index))
          answer = AttachAnswer{protocol::encodeMessage(*registered)};
      }
    }
  }
  if (!answer) return;
  // Ten bytes in pieces of 4 are queued as 4, 4 and 2. The piece size must be at least 1 for the
  // loop to advance.
  for (std::size_t i = 0; i < answer->bytes.size(); i += answer->piece) {
    c->outbox_.push_back(answer->bytes.substr(i, answer->piece));
  }
  // Set before flush(), so an answer without bytes closes the connection right away.
  if (answer->closeAfter) c->closeWhenFlushed_ = true;
  flush(c);
}

// Keeps one write in progress per connection, as overlapping async_write calls could mix their
// bytes. Each completion calls flush() again until the outbox is empty, and only then are a
// postponed shutdown and close carried out. Write errors are ignored, so the queue still drains on
// a broken connection.
void FakeControlServer::flush(std::shared_ptr<Connection> c) {
  if (c->writing_) return;
  if (c->outbox_.empty()) {
    if (c->shutdownWhenFlushed_) c->shutdownNow();
    c->shutdownWhenFlushed_ = false;
    if (c->closeWhenFlushed_) c->closeNow();
    return;
  }
  c->writing_ = true;
  // The shared string keeps the bytes alive until the write completes, as their outbox entry is
  // erased at once.
  auto bytes = std::make_shared<std::string>(std::move(c->outbox_.front()));
  c->outbox_.erase(c->outbox_.begin());
  asio::async_write(c->socket_, asio::buffer(*bytes),
                    [this, c, bytes](boost::system::error_code, std::size_t) {
                      c->writing_ = false;
                      // A moment between writes keeps pieces in separate TCP segments.
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      flush(c);
                    });
}

// Index 0 is the first control connection, listed once its first message has been decoded. Returns
// null if it does not come in time.
std::shared_ptr<FakeControlServer::Connection> FakeControlServer::waitConnection(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return connections_.size() > index; });
  return connections_.size() > index ? connections_[index] : nullptr;
}

std::size_t FakeControlServer::connectionCount() {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::shared_ptr<FakeControlServer::Connection> FakeControlServer::waitDataConnection(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return dataConnections_.size() > index; });
  return dataConnections_.size() > index ? dataConnections_[index] : nullptr;
}

std::size_t FakeControlServer::dataConnectionCount() {
  std::lock_guard lock(mu_);
  return dataConnections_.size();
}

std::size_t FakeControlServer::acceptedCount() {
  std::lock_guard lock(mu_);
  return accepted_.size();
}

FakeControlServer::Connection::Connection(FakeControlServer& server, tcp::socket socket)
    : server_(server), socket_(std::move(socket)) {}

// Since a single thread runs io_, posted work does not overlap with the socket handlers and needs
// no lock for the state they share.
void FakeControlServer::Connection::post(std::function<void()> f) {
  asio::post(server_.io_, std::move(f));
}

// Returns a copy made under the lock, because messages_ can grow or be emptied later.
std::optional<protocol::Message> FakeControlServer::Connection::waitMessage(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(server_.mu_);
  server_.changed_.wait_for(lock, timeout, [&] { return messages_.size() > index; });
  if (messages_.size() > index) return messages_[index];
  return std::nullopt;
}

std::string FakeControlServer::Connection::raw() {
  std::lock_guard lock(server_.mu_);
  return raw_;
}

std::size_t FakeControlServer::Connection::messageCount() {
  std::lock_guard lock(server_.mu_);
  return messages_.size();
}

void FakeControlServer::Connection::send(const protocol::Message& m) {
  sendRaw(protocol::encodeMessage(m));
}

void FakeControlServer::Connection::sendRaw(std::string bytes) {
  sendSplit(std::move(bytes), std::string::npos);
}

// Returns before anything is written. Each piece is followed by a pause of at least 1 ms on the
// I/O thread, so 1000 pieces take at least a second and hold up the other connections meanwhile.
void FakeControlServer::Connection::sendSplit(std::string bytes, std::size_t piece) {
  post([this, bytes = std::move(bytes), piece]() mutable {
    if (piece >= bytes.size()) {
      outbox_.push_back(std::move(bytes));  // whole: no copy
    } else {
      for (std::size_t i = 0; i < bytes.size(); i += piece) outbox_.push_back(bytes.substr(i, piece));
    }
    // flush() needs the shared pointer, not `this`, so that its pending write keeps the connection
    // alive.
    auto self = std::find_if(server_.accepted_.begin(), server_.accepted_.end(),
                             [this](const auto& c) { return c.get() == this; });
    if (self != server_.accepted_.end()) server_.flush(*self);
  });
}

void FakeControlServer::Connection::close() {
  post([this] {
    if (writing_ || !outbox_.empty()) {
      closeWhenFlushed_ = true;  // flush() closes once the queued writes are out
    } else {
      closeNow();
    }
  });
}

// Closes without waiting for queued writes. Swapping with empty objects gives the memory back,
// which clear() need not do; payload_ is kept.
void FakeControlServer::Connection::discard() {
  post([this] {
    closeNow();
    outbox_.clear();
    std::lock_guard lock(server_.mu_);
    std::string().swap(raw_);
    std::vector<protocol::Message>().swap(messages_);
  });
}

void FakeControlServer::Connection::reset() {
  post([this] {
    boost::system::error_code ignored;
    // Linger with a zero timeout makes close() send a reset instead of an orderly end, dropping
    // unsent data.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  });
}

// Errors are ignored because the client may have gone already or the socket may be closed.
void FakeControlServer::Connection::closeNow() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void FakeControlServer::Connection::pauseReading() {
  post([this] { paused_ = true; });
}

void FakeControlServer::Connection::resumeReading() {
  post([this] {
    paused_ = false;
    // resume_ is empty if the read in progress when the pause began has not completed yet; that
    // read then continues the loop itself. Taking the pointer out keeps a second call from
    // starting a second loop.
    if (auto next = std::exchange(resume_, nullptr)) (*next)();
  });
}

bool FakeControlServer::Connection::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(server_.mu_);
  return server_.changed_.wait_for(lock, timeout, [&] { return closed_; });
}

// The caller must hold mu_. The first non-empty bytes settle the matter, even if they come in a
// later read than the attach message, and just one line feed is removed: "\n\nab" leaves "\nab".
void FakeControlServer::Connection::appendPayload(std::string_view bytes) {
  if (!attachLineEnded_ && !bytes.empty()) {
    // The line feed that ends the tcp_attach line is part of that line.
    attachLineEnded_ = true;
    if (bytes.front() == '\n') {
      raw_ += '\n';
      bytes.remove_prefix(1);
    }
  }
  payload_.append(bytes);
}

std::string FakeControlServer::Connection::payload() {
  std::lock_guard lock(server_.mu_);
  return payload_;
}

// True once at least `size` bytes are there; more may have arrived, so compare payload() for an
// exact match.
bool FakeControlServer::Connection::waitPayload(std::size_t size,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(server_.mu_);
  return server_.changed_.wait_for(lock, timeout, [&] { return payload_.size() >= size; });
}

// Ends only the sending direction: the client sees the end of the stream after the queued bytes,
// while its own data is still read.
void FakeControlServer::Connection::shutdownSend() {
  post([this] {
    if (writing_ || !outbox_.empty()) {
      shutdownWhenFlushed_ = true;  // flush() shuts down once the queued writes are out
    } else {
      shutdownNow();
    }
  });
}

void FakeControlServer::Connection::shutdownNow() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace portwick::test
