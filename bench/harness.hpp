// What the end-to-end benchmarks share: the built portwick client as a child process, and
// the few control-protocol steps a stand-in server needs (blocking loopback sockets).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace portwick::bench {

// `portwick <args>` with a private settings folder, pointed at `serverAddr` with a token;
// its standard output is discarded. Killed when destroyed. The environment variable
// PORTWICK_BENCH_WRAP, when set, is a command to run the client under (a profiler).
class ClientProcess {
 public:
  ClientProcess(const std::vector<std::string>& args, const std::string& serverAddr);
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Resident memory (VmRSS) in KiB.
  long rssKiB() const;
  // User plus system CPU time used so far.
  std::chrono::duration<double> cpuTime() const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

// A listening TCP socket on 127.0.0.1 at a port the system picks.
int listenLoopback(unsigned short& port, int backlog = 128);
int acceptOne(int listener);
// A connected loopback pair {a, b}.
std::pair<int, int> loopbackPair();
void writeAll(int fd, std::string_view bytes);
// Reads up to and including the next line feed, byte by byte (for handshakes only).
std::string readLine(int fd);
// Accepts the client's control connection and answers its register with `registered`.
int acceptRegistered(int listener, std::string_view proto);

// Median of a few measurements.
double median(std::vector<double> v);
// Raises the soft descriptor limit to the hard one; returns the limit now in force.
long raiseDescriptorLimit();

}  // namespace portwick::bench
