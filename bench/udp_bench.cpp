// 100-byte datagrams per second through the UDP forwarder and back, at most 64 in flight,
// against a direct UDP echo measured in the same run, rounds interleaved.
//
//   build/default/bench/udp_bench [seconds per round, default 2] [rounds, default 3]
//
// The client is the built portwick binary (`portwick udp <port>`) in a process of its own;
// this process stands in for the control server (udp_data messages written in batches, as
// a server would when several wait) and runs the local echo service.
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "harness.hpp"
#include "protocol/message_decoder.hpp"
#include "protocol/message_types.hpp"

namespace {

using namespace portwick::bench;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 64;
constexpr std::size_t kDatagram = 100;
const std::string kPeer = "198.51.100.7:53124";

// A UDP echo service on 127.0.0.1 on a thread of its own.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n >= 0) {
          sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 fromLen);
        }
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Datagrams per second straight to the echo service.
double direct(unsigned short port, std::chrono::duration<double> length) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string payload(kDatagram, 'p');
  for (int i = 0; i < kInFlight; ++i) send(fd, payload.data(), payload.size(), 0);
  char buf[2048];
  std::size_t answered = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < length) {
    if (recv(fd, buf, sizeof buf, 0) <= 0) break;  // a lost datagram ends the round early
    ++answered;
    send(fd, payload.data(), payload.size(), 0);
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  close(fd);
  return static_cast<double>(answered) / took.count();
}

// Datagrams per second through the client: udp_data out on the control connection, each
// answer back as a udp_data line.
double tunnelled(int control, std::chrono::duration<double> length) {
  std::string line = R"({"type":"udp_data","data":")";
  portwick::appendBase64(line, std::string(kDatagram, 'p'));
  line += R"(","conn_id":")" + kPeer + "\"}\n";
  std::string batch;
  for (int i = 0; i < kInFlight; ++i) batch += line;
  writeAll(control, batch);
  timeval tv{1, 0};
  setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> buf(256 * 1024);
  std::size_t answered = 0;
  bool checked = false;
  const auto start = Clock::now();
  while (Clock::now() - start < length) {
    const ssize_t n = read(control, buf.data(), buf.size());
    if (n <= 0) break;
    if (!checked) {  // the first answer must be the datagram, tagged with its peer
      portwick::protocol::MessageDecoder decoder;
      decoder.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      auto first = decoder.next();
      if (!first || !*first || (*first)->Type != portwick::protocol::msg::kUDPData ||
          (*first)->ConnID != kPeer || (*first)->Data != std::string(kDatagram, 'p')) {
        fmt::print(stderr, "unexpected answer: {}\n", std::string_view(buf.data(), 200));
        std::exit(1);
      }
      checked = true;
    }
    std::size_t lines = 0;
    for (ssize_t i = 0; i < n; ++i) lines += buf[static_cast<std::size_t>(i)] == '\n';
    answered += lines;
    batch.clear();
    for (std::size_t i = 0; i < lines; ++i) batch += line;
    writeAll(control, batch);
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  // Let the datagrams still in flight come back before the next round.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  timeval quick{0, 1000};
  setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
  while (read(control, buf.data(), buf.size()) > 0) {
  }
  return static_cast<double>(answered) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::chrono::duration<double> length(seconds);

  Echo echo;
  unsigned short serverPort = 0;
  const int server = listenLoopback(serverPort);
  ClientProcess client({"udp", std::to_string(echo.port())},
                       "127.0.0.1:" + std::to_string(serverPort));
  const int control = acceptRegistered(server, "udp");

  std::vector<double> directRate, tunnelRate;
  double clientCPU = 0, tunnelTime = 0;
  for (int r = 0; r < rounds; ++r) {
    directRate.push_back(direct(echo.port(), length));
    const auto cpu0 = client.cpuTime();
    tunnelRate.push_back(tunnelled(control, length));
    clientCPU += (client.cpuTime() - cpu0).count();
    tunnelTime += seconds;
  }
  fmt::print("UDP, {}-byte datagrams, at most {} in flight, median of {} rounds of {} s\n",
             kDatagram, kInFlight, rounds, seconds);
  fmt::print("  through the forwarder: {:.0f} datagrams/s\n", median(tunnelRate));
  fmt::print("  direct echo:           {:.0f} datagrams/s\n", median(directRate));
  fmt::print("  ratio {:.2f}; client CPU {:.2f} of a core while forwarding\n",
             median(tunnelRate) / median(directRate), clientCPU / tunnelTime);
  return 0;
}
