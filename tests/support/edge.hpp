#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace portwick::test {

// The built portwick-devserver as a process on 127.0.0.1, ports chosen by the system the
// first time and kept across restarts, so clients can reconnect to it.
class Edge {
 public:
  explicit Edge(std::vector<std::string> extraArgs = {});
  ~Edge();

  std::string controlAddr() const { return "127.0.0.1:" + std::to_string(control_); }
  std::string apiURL() const { return "http://127.0.0.1:" + std::to_string(api_); }
  std::string webURL() const { return "http://127.0.0.1:" + std::to_string(web_); }
  std::uint16_t webPort() const { return web_; }

  // Waits until the log (standard error) has a line containing `needle`.
  bool waitLog(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  std::string log() { return process_->err(); }

  // Stops the server (SIGTERM, clean exit expected) and starts it again on the same ports,
  // running `whileStopped` (if any) in between. Returns the stopped server's exit status.
  int restart(const std::function<void()>& whileStopped = {});

 private:
  void start();

  std::vector<std::string> extraArgs_;
  std::unique_ptr<Process> process_;
  std::uint16_t control_ = 0, api_ = 0, web_ = 0;
};

// The built portwick client with a clean environment and a settings folder of its own.
class ClientHome {
 public:
  ClientHome();
  std::map<std::string, std::string> env() const;
  // Starts `portwick <args...>`.
  std::unique_ptr<Process> start(std::vector<std::string> args) const;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// A local TCP and UDP echo service on 127.0.0.1 or `host` (ports chosen by the system), on
// a thread of its own: every byte and every datagram goes straight back.
class EchoService {
 public:
  explicit EchoService(const char* host = "127.0.0.1");
  ~EchoService();
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  std::uint16_t tcpPort() const { return tcpPort_; }
  std::uint16_t udpPort() const { return udpPort_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t tcpPort_ = 0, udpPort_ = 0;
};

// A reply as a visitor sees it.
struct VisitorReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // last value per name, names as sent
  std::string body;
};

// One HTTP/1.1 request to `url` (http://127.0.0.1:<port><target>) on a new connection,
// with `fields` besides Host; nullopt (and `error` set) on a failure or after `limit`.
std::optional<VisitorReply> visit(const std::string& method, const std::string& url,
                                  std::string body = {}, std::string* error = nullptr,
                                  std::chrono::milliseconds limit = 30s,
                                  const std::map<std::string, std::string>& fields = {});

// Sends `bytes` over a new TCP connection to 127.0.0.1:`port` while reading what comes
// back, until `expect` bytes have come back (or the stream ends, fails, or `limit` passes).
std::string tcpRoundTrip(std::uint16_t port, const std::string& bytes, std::size_t expect,
                         std::chrono::milliseconds limit = 30s);

// Sends one datagram to 127.0.0.1:`port` and waits for one back; nullopt after `limit`.
std::optional<std::string> udpRoundTrip(std::uint16_t port, const std::string& datagram,
                                        std::chrono::milliseconds limit = 5s);

// The first word (up to a space or line feed) after `marker` in `text`, or "".
std::string addressAfter(const std::string& text, const std::string& marker);

}  // namespace portwick::test
