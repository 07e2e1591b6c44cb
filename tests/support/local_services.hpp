#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace portwick::test {

using namespace std::chrono_literals;

// A local TCP service on 127.0.0.1 (port chosen by the system), on a thread of its own:
// records what each accepted connection receives and lets a test send, half-close and
// close.
class LocalTCPService {
 public:
  class Connection {
   public:
    std::string received();
    // Waits until at least `size` bytes have arrived.
    bool waitReceived(std::size_t size, std::chrono::milliseconds timeout = 5s);
    // Waits until reading reports end of stream or fails (the client closed or half-closed).
    bool waitEnded(std::chrono::milliseconds timeout = 5s);
    bool ended();
    // Writes `bytes` (queued behind earlier sends).
    void send(std::string bytes);
    // Shuts down the sending side once earlier sends are out.
    void shutdownSend();
    // Closes the connection once earlier sends are out.
    void close();

   private:
    friend class LocalTCPService;
    Connection(LocalTCPService& service, boost::asio::ip::tcp::socket socket);
    void read(std::shared_ptr<Connection> self);
    void flush(std::shared_ptr<Connection> self);
    void enqueue(std::shared_ptr<Connection> self, std::string bytes, int action);

    LocalTCPService& service_;
    boost::asio::ip::tcp::socket socket_;
    std::vector<char> buf_;
    std::string received_;  // guarded by service_.mu_
    bool ended_ = false;    // guarded by service_.mu_
    // Service thread only: queued writes, each with what to do after it (0 nothing,
    // 1 shut down sending, 2 close).
    std::vector<std::pair<std::string, int>> outbox_;
    bool writing_ = false;
  };

  LocalTCPService();
  ~LocalTCPService();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }
  // Runs on the service's thread for each new connection, before reading starts.
  void onAccept(std::function<void(Connection&)> f);
  std::shared_ptr<Connection> waitAccepted(std::size_t index,
                                           std::chrono::milliseconds timeout = 5s);
  std::size_t acceptedCount();

 private:
  void accept();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::function<void(Connection&)> onAccept_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens, held for the scope: its socket is bound but
// never listens, so every connection to it is refused and no other program can take the
// port meanwhile (a fixed port such as 25565 may be a user's own service).
class RefusingPort {
 public:
  RefusingPort();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  unsigned short port_ = 0;
};

// A local UDP service on 127.0.0.1 (or ::1), on a thread of its own: records every datagram
// with its sender, and can answer any sender or echo every datagram back.
class LocalUDPService {
 public:
  struct Datagram {
    boost::asio::ip::udp::endpoint from;
    std::string bytes;
  };

  explicit LocalUDPService(bool echo = false, const char* host = "127.0.0.1");
  ~LocalUDPService();

  std::string address() const;
  unsigned short port() const { return port_; }
  // The index-th datagram received, waiting up to `timeout`.
  std::optional<Datagram> waitDatagram(std::size_t index, std::chrono::milliseconds timeout = 5s);
  std::size_t datagramCount();
  // Sends `bytes` to `to` as one datagram.
  void sendTo(const boost::asio::ip::udp::endpoint& to, std::string bytes);

 private:
  void receive();

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::string host_;
  unsigned short port_ = 0;
  bool echo_;
  std::vector<char> buf_;
  boost::asio::ip::udp::endpoint from_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Datagram> datagrams_;
  std::thread thread_;
};

}  // namespace portwick::test
