#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/message.hpp"

namespace portwick::test {

using namespace std::chrono_literals;

// An in-process control server on 127.0.0.1 (port chosen by the system), running on a
// thread of its own. It records every message each client connection sends and lets a test
// answer, send anything (whole, split into pieces or coalesced), and drop connections.
// A connection whose first message is tcp_attach is a data connection: after that message
// it carries raw bytes, kept as its payload.
class FakeControlServer {
 public:
  class Connection {
   public:
    // The index-th message this connection received, waiting up to `timeout`.
    std::optional<protocol::Message> waitMessage(std::size_t index,
                                                 std::chrono::milliseconds timeout = 5s);
    // Every byte received so far.
    std::string raw();
    std::size_t messageCount();
    // Writes `m` in its wire form.
    void send(const protocol::Message& m);
    // Writes `bytes` in one write.
    void sendRaw(std::string bytes);
    // Writes `bytes` in pieces of `piece` bytes, each its own write a moment apart.
    void sendSplit(std::string bytes, std::size_t piece);
    // Closes the connection from the server's side, after the writes asked for before.
    void close();
    // Resets the connection at once (the client sees a reset, not an orderly end).
    void reset();
    // Closes the connection and forgets what it recorded (for long runs).
    void discard();
    // Waits until the client has closed its side (or the connection failed).
    bool waitClosed(std::chrono::milliseconds timeout = 5s);
    // Stops reading what the client sends (one read already under way still completes),
    // so the client's writes back up; resumeReading() goes on.
    void pauseReading();
    void resumeReading();

    // Data connections: the bytes received after the tcp_attach line.
    std::string payload();
    // Waits until at least `size` payload bytes have arrived.
    bool waitPayload(std::size_t size, std::chrono::milliseconds timeout = 5s);
    // Shuts down the server's sending side only (a half-close).
    void shutdownSend();

   private:
    friend class FakeControlServer;
    Connection(FakeControlServer& server, boost::asio::ip::tcp::socket socket);
    void post(std::function<void()> f);
    void appendPayload(std::string_view bytes);

    FakeControlServer& server_;
    boost::asio::ip::tcp::socket socket_;
    std::string raw_;
    std::vector<protocol::Message> messages_;
    bool closed_ = false;
    bool data_ = false;             // the first message was tcp_attach
    bool attachLineEnded_ = false;  // the line feed after tcp_attach has been seen
    std::string payload_;
    void closeNow();

    std::vector<std::string> outbox_;
    bool writing_ = false;
    bool closeWhenFlushed_ = false;
    bool paused_ = false;
    std::shared_ptr<std::function<void()>> resume_;  // the next read, while paused
    bool shutdownWhenFlushed_ = false;
    void shutdownNow();
  };

  // A function that answers a connection's first message (normally `register`); nullopt
  // sends nothing.
  using RegisterReply =
      std::function<std::optional<protocol::Message>(const protocol::Message&, std::size_t)>;

  // The answer to a tcp_attach: any bytes (a reply line, perhaps followed by public bytes),
  // written in pieces of `piece` bytes (each its own write) or whole.
  struct AttachAnswer {
    std::string bytes;
    std::size_t piece = std::string::npos;
    bool closeAfter = false;  // close the data connection once the bytes are out
  };
  // Answers the index-th data connection's tcp_attach; nullopt sends nothing.
  using AttachReply =
      std::function<std::optional<AttachAnswer>(const protocol::Message&, std::size_t)>;

  FakeControlServer();
  ~FakeControlServer();

  std::string address() const;
  unsigned short port() const { return port_; }

  // Answer each connection's first message automatically.
  void setRegisterReply(RegisterReply reply);
  // Answer each data connection's tcp_attach automatically.
  void setAttachReply(AttachReply reply);
  // The index-th control connection (its first message has arrived and is not tcp_attach),
  // waiting up to `timeout`.
  std::shared_ptr<Connection> waitConnection(std::size_t index,
                                             std::chrono::milliseconds timeout = 5s);
  std::size_t connectionCount();
  // The index-th data connection (its tcp_attach has arrived), waiting up to `timeout`.
  std::shared_ptr<Connection> waitDataConnection(std::size_t index,
                                                 std::chrono::milliseconds timeout = 5s);
  std::size_t dataConnectionCount();
  // Every connection accepted so far, of either kind.
  std::size_t acceptedCount();
  // Stops accepting: later connects are refused.
  void stopAccepting();

  // A `registered` answer with the given identity and port.
  static protocol::Message registered(std::string proto, std::string tunnelID, std::int64_t port);
  // An attach reply line of `type` (with `error` when not empty), as the server writes it.
  static std::string attachReply(std::string type, std::string error = {});

 private:
  void accept();
  void read(std::shared_ptr<Connection> c);
  void flush(std::shared_ptr<Connection> c);
  // Sorts a connection by its first message and answers it.
  void firstMessage(const std::shared_ptr<Connection>& c, const protocol::Message& m);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Connection>> accepted_;
  std::vector<std::shared_ptr<Connection>> connections_;      // control connections
  std::vector<std::shared_ptr<Connection>> dataConnections_;  // data connections
  RegisterReply reply_;
  AttachReply attachReply_;
  std::thread thread_;
};

}  // namespace portwick::test
