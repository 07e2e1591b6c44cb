#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

// Real programs as local services, started by a test on a port of their own (POSIX only).
namespace portwick::test {

// A Python program that serves on 127.0.0.1 at a port the system chooses and prints
// "port N" on its own line once it listens.
class PythonService {
 public:
  // Starts `script` with python3; nullopt (and the reason in `why`) when it cannot run.
  static std::unique_ptr<PythonService> start(const std::string& script, std::string& why);
  ~PythonService();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string errors() { return process_->err(); }

 private:
  PythonService() = default;
  std::unique_ptr<Process> process_;
  unsigned short port_ = 0;
};

// How an NginxServer listens, beyond serving its folder on a port of 127.0.0.1.
struct NginxOptions {
  std::string extra;  // goes into its server block
  // TLS on its port with this certificate chain and key (PEM files).
  std::string certFile, keyFile;
  // Listens on this unix-domain socket instead of a port.
  std::string unixSocket;
  // What follows the address of its listen line ("proxy_protocol").
  std::string listenOptions;
  // Its access log's lines, then the connection's serial number ($connection) with
  // `logConnection` (which shows whether a connection was used again).
  std::string logFormat = "$status $request_method $request_uri";
  bool logConnection = false;
};

// nginx serving `root` on 127.0.0.1 with one worker and an access log of "$status
// $request_method $request_uri" lines (NginxOptions::logFormat); `extra` goes into its
// server block.
class NginxServer {
 public:
  // Nothing (and the reason in `why`) when nginx is not installed or does not start.
  static std::unique_ptr<NginxServer> start(const std::string& root, std::string& why,
                                            const std::string& extra = {});
  static std::unique_ptr<NginxServer> start(const std::string& root, std::string& why,
                                            const NginxOptions& options);
  ~NginxServer();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }
  // The access log's lines so far.
  std::string accessLog() const;

 private:
  NginxServer() = default;
  TempDir dir_;
  std::unique_ptr<Process> process_;
  unsigned short port_ = 0;
};

// HAProxy in TCP mode on 127.0.0.1 in front of `backend` (host:port), logging one line of
// `logFormat` per connection on its standard output; `bindOptions` follow the address of its
// bind line ("accept-proxy").
class HAProxyServer {
 public:
  // Nothing (and the reason in `why`) when haproxy is not installed or does not start.
  static std::unique_ptr<HAProxyServer> start(const std::string& backend, std::string& why,
                                              const std::string& bindOptions = {},
                                              const std::string& logFormat = "%ci:%cp");
  ~HAProxyServer();

  unsigned short port() const { return port_; }
  // Waits until its log has a line holding `needle`; the log so far.
  bool waitLog(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  std::string log() { return process_->out(); }

 private:
  HAProxyServer() = default;
  TempDir dir_;
  std::unique_ptr<Process> process_;
  unsigned short port_ = 0;
};

// Debian's gunicorn serving the WSGI application `app` (the source of a module that
// defines `app`) on a unix-domain socket of its own, with one worker.
class GunicornServer {
 public:
  // Nothing (and the reason in `why`) when gunicorn is not installed or does not start.
  static std::unique_ptr<GunicornServer> start(const std::string& app, std::string& why);
  ~GunicornServer();

  const std::string& socketPath() const { return socket_; }

 private:
  GunicornServer() = default;
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string socket_;
};

// A private authority and a server certificate it signed for `names` (DNS names, or IP
// addresses), made by the openssl program in `dir`: ca.pem, server.pem and
// server.key. False (and the reason in `why`) when openssl is missing or fails.
bool makeCertificatesWithOpenSSL(const std::string& dir, const std::vector<std::string>& names,
                                 std::string& why);

// The first of `names` found as a program on PATH (or as an absolute path); empty if none.
std::string findProgram(std::initializer_list<const char*> names);

}  // namespace portwick::test
