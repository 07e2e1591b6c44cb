// Throughput of one spliced pair in each direction, against a direct loopback TCP stream of
// the same bytes measured in the same run, rounds interleaved.
//
//   build/default/bench/tcp_throughput_bench [MiB per transfer, default 1024] [rounds, default 5]
//
// The client is the built portwick binary (`portwick tcp <port>`) in a process of its own;
// this process stands in for the control server and for the local service.
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace portwick::bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 256 * 1024;

// Sends `total` bytes from `from` and reads them at `to`; bytes per second.
double transfer(int from, int to, std::size_t total) {
  std::thread sender([&] {
    std::string chunk(kChunk, 'x');
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t n = std::min(kChunk, total - sent);
      writeAll(from, std::string_view(chunk).substr(0, n));
      sent += n;
    }
  });
  std::vector<char> buf(kChunk);
  const auto start = Clock::now();
  for (std::size_t got = 0; got < total;) {
    const ssize_t n = read(to, buf.data(), buf.size());
    if (n <= 0) {
      fmt::print(stderr, "transfer: the stream ended after {} bytes\n", got);
      std::exit(1);
    }
    got += static_cast<std::size_t>(n);
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  sender.join();
  return static_cast<double>(total) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t total = mib * 1024 * 1024;

  unsigned short serverPort = 0, localPort = 0;
  const int server = listenLoopback(serverPort);
  const int localListener = listenLoopback(localPort);
  ClientProcess client({"tcp", std::to_string(localPort)},
                       "127.0.0.1:" + std::to_string(serverPort));
  const int control = acceptRegistered(server, "tcp");
  writeAll(control, R"({"type":"tcp_open","conn_id":"bench"})"
                    "\n");
  const int data = acceptOne(server);
  readLine(data);  // tcp_attach
  writeAll(data, R"({"type":"attached"})"
                 "\n");
  const int local = acceptOne(localListener);
  auto [a, b] = loopbackPair();

  std::vector<double> directUp, relayUp, directDown, relayDown;
  double relayCPU = 0;
  for (int r = 0; r < rounds; ++r) {
    directUp.push_back(transfer(a, b, total));
    auto cpu0 = client.cpuTime();
    relayUp.push_back(transfer(local, data, total));
    directDown.push_back(transfer(b, a, total));
    relayDown.push_back(transfer(data, local, total));
    relayCPU += (client.cpuTime() - cpu0).count();
  }
  const double gb = 1e9;
  fmt::print("TCP throughput, {} MiB per transfer, median of {} rounds\n", mib, rounds);
  fmt::print(
      "  upload   (local service -> server): relay {:.2f} GB/s, direct {:.2f} GB/s, "
      "ratio {:.2f}\n",
      median(relayUp) / gb, median(directUp) / gb, median(relayUp) / median(directUp));
  fmt::print(
      "  download (server -> local service): relay {:.2f} GB/s, direct {:.2f} GB/s, "
      "ratio {:.2f}\n",
      median(relayDown) / gb, median(directDown) / gb, median(relayDown) / median(directDown));
  fmt::print("  client CPU: {:.2f} s per GiB relayed\n",
             relayCPU / (2.0 * rounds * static_cast<double>(mib) / 1024));
  (void)control;
  return 0;
}
