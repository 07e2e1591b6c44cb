#pragma once

#include <memory>
#include <optional>
#include <string>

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

// nginx serving `root` on 127.0.0.1 with one worker and an access log of "$status
// $request_method $request_uri" lines; `extra` goes into its server block.
class NginxServer {
 public:
  // Nothing (and the reason in `why`) when nginx is not installed or does not start.
  static std::unique_ptr<NginxServer> start(const std::string& root, std::string& why,
                                            const std::string& extra = {});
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

// The first of `names` found as a program on PATH (or as an absolute path); empty if none.
std::string findProgram(std::initializer_list<const char*> names);

}  // namespace portwick::test
