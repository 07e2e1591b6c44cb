#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace portwick::test {

using namespace std::chrono_literals;

// A child process with its standard input, output and error connected to the test, started
// with exactly the environment given (nothing is inherited).
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
          std::string input = {}, bool closeInput = true);
  ~Process();  // kills the child if it still runs

  // Waits for the exit status (-1 on timeout; then the child is still running).
  int wait(std::chrono::milliseconds timeout = 10s);
  // Waits until `pred` holds for the output seen so far.
  bool waitOutput(const std::function<bool(const std::string& out, const std::string& err)>& pred,
                  std::chrono::milliseconds timeout = 10s);
  // Writes to the child's standard input / closes it.
  void write(const std::string& s);
  void closeInput();
  void kill();
#ifndef _WIN32
  // Sends `signo` (SIGINT, SIGTERM, ...) to the child.
  void sendSignal(int signo);
#endif

  std::string out();
  std::string err();
  bool running();
#ifndef _WIN32
  int pid() const { return pid_; }
#endif

 private:
  void pump();
  void append(bool toErr, const char* data, std::size_t n);

#ifdef _WIN32
  void* process_ = nullptr;  // HANDLE
  void *in_ = nullptr, *out_ = nullptr, *err_ = nullptr;
#else
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
#endif
  std::mutex mu_;
  std::condition_variable changed_;
  std::string outText_, errText_;
  std::optional<int> status_;
  std::thread pump_;
};

// The path of a built binary (from the build's compile definitions).
std::string binaryPath(const std::string& name);

// The port of the development server's "listening <name> 127.0.0.1:<port>" line, once `p`
// has printed it (0 when it ends without).
std::uint16_t listenedPort(Process& p, const std::string& name);

}  // namespace portwick::test
