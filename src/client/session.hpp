#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "client/control_connection.hpp"
#include "common/result.hpp"
#include "protocol/message.hpp"

namespace portwick::client {

// The tunnel configuration that the tunnel command fills; Run keeps a copy.
struct Config {
  std::string Proto;         // "http", "tcp" or "udp"
  std::string WebURL;        // web app base URL, for the custom-domain call only
  std::string LocalAddr;     // local service, host:port
  std::string ServerAddr;    // control server, host:port (also for data connections)
  std::string Token;         // access token
  std::string AppProfile;    // application profile of a TCP tunnel; may be empty
  std::string SRVName;       // host name the banner shows an SRV record for; may be empty
  std::string SRVService;    // that record's service label; may be empty
  std::string SRVProto;      // that record's protocol label; empty means "tcp"
  std::string CustomDomain;  // custom domain of an HTTP tunnel; may be empty
};

// Durations of the session, injectable so tests need not wait the real time.
struct Timings {
  std::chrono::milliseconds reconnectDelay{2000};  // between control connections
  std::chrono::seconds keepAlive{15};              // TCP keep-alive idle time
  std::chrono::seconds udpIdle{60};                // local UDP socket expiry
};

// The refusal of a configuration that cannot run: "unsupported proto: %s" or
// "token is required".
std::optional<Error> checkConfig(const Config& cfg);

// Runs the tunnel for the life of the process: returns only when the configuration is
// refused (see checkConfig).
std::optional<Error> Run(const Config& cfg);

// The tunnel of one process: its configuration and the identity carried from one control
// connection to the next. Everything runs on one executor, so no member needs a lock.
class Client {
 public:
  Client(boost::asio::any_io_executor ex, Config cfg, Timings timings = {},
         std::FILE* out = stdout);

  // Control connection after control connection, for ever, 2 seconds apart.
  boost::asio::awaitable<Error> loop();
  // One control connection from connect to close; always ends with the reason it ended.
  boost::asio::awaitable<Error> runOnce();
  // Writes `m` on `conn`; the outcome is dropped (a failed connection keeps its failure).
  boost::asio::awaitable<void> sendControl(std::shared_ptr<ControlConnection> conn,
                                           protocol::Message m);
  // Prints the ready banner for a `registered` answer.
  void printReady(const protocol::Message& registered);

  // Handlers of the server's requests; each runs as a task of its own.
  boost::asio::awaitable<void> handleHTTPRequest(std::shared_ptr<ControlConnection> conn,
                                                 protocol::Message m);
  boost::asio::awaitable<void> handleTCPOpen(std::shared_ptr<ControlConnection> conn,
                                             protocol::Message m);

  const Config& config() const { return cfg_; }
  const std::string& requestedTunnelID() const { return requestedTunnelID_; }
  std::int64_t requestedPort() const { return requestedPort_; }

 private:
  // Writes `register` and reads the answer: the `registered` message, or why not.
  boost::asio::awaitable<Result<protocol::Message>> registerTunnel(
      ControlConnection& conn, protocol::MessageReader<boost::asio::ip::tcp::socket>& reader);
  template <class Reader, class Udp>
  boost::asio::awaitable<Error> messageLoop(std::shared_ptr<ControlConnection> conn, Reader& reader,
                                            Udp& udp);
  void print(std::string_view text);

  boost::asio::any_io_executor ex_;
  Config cfg_;
  Timings timings_;
  std::FILE* out_;
  std::string requestedTunnelID_;
  std::int64_t requestedPort_ = 0;
  bool printedReady_ = false;
};

}  // namespace portwick::client
