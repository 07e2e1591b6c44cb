// Many concurrent spliced pairs: the time to open them and the client's resident memory per
// idle pair, once freshly opened and again after every pair has carried a byte each way.
//
//   build/default/bench/tcp_pairs_bench [pairs, default 9000]
//
// Each pair costs the client two descriptors and this process two more, so the bench raises
// the soft descriptor limit to the hard one and needs about twice the pairs in it. The
// client is the built portwick binary (`portwick tcp <port>`) in a process of its own; this
// process stands in for the control server and for the local service.
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>

#include "harness.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace portwick::bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInFlight = 256;  // tcp_open messages awaiting their pair

const std::string kAttached = R"({"type":"attached"})"
                              "\n";

class StandIn {
 public:
  StandIn(asio::io_context& io, int serverFd, int localFd, int control, std::size_t pairs)
      : io_(io),
        server_(io, tcp::v4(), serverFd),
        local_(io, tcp::v4(), localFd),
        control_(control),
        pairs_(pairs) {}

  void open() {
    acceptData();
    acceptLocal();
    sendOpens();
  }
  bool allOpen() const { return attached_ == pairs_ && localAccepted_ == pairs_; }

  // One byte each way through every pair (the byte reaches some local connection).
  void exchange() {
    for (auto& d : data_) {
      asio::async_write(*d, asio::buffer("d", 1), [](auto, auto) {});
      asio::async_read(*d, asio::buffer(&sink_, 1), [this](auto ec, auto) {
        if (!ec) ++uploaded_;
      });
    }
    for (auto& l : locals_) {
      asio::async_write(*l, asio::buffer("u", 1), [](auto, auto) {});
      asio::async_read(*l, asio::buffer(&sink_, 1), [this](auto ec, auto) {
        if (!ec) ++downloaded_;
      });
    }
  }
  bool exchanged() const { return uploaded_ == pairs_ && downloaded_ == pairs_; }

 private:
  void sendOpens() {
    std::string batch;
    while (opened_ < pairs_ && opened_ - attached_ < kInFlight) {
      batch += fmt::format(R"({{"type":"tcp_open","conn_id":"p{}"}})"
                           "\n",
                           opened_++);
    }
    if (!batch.empty()) writeAll(control_, batch);
  }

  void acceptData() {
    server_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return fail("accept data", ec);
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto line = std::make_shared<asio::streambuf>(512);
      asio::async_read_until(*sock, *line, '\n', [this, sock, line](auto rec, auto) {
        if (rec) return fail("read tcp_attach", rec);
        asio::async_write(*sock, asio::buffer(kAttached), [this, sock](auto wec, auto) {
          if (wec) return fail("write attach reply", wec);
          data_.push_back(sock);
          ++attached_;
          sendOpens();
        });
      });
      acceptData();
    });
  }

  void acceptLocal() {
    local_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return fail("accept local", ec);
      locals_.push_back(std::make_shared<tcp::socket>(std::move(s)));
      ++localAccepted_;
      acceptLocal();
    });
  }

  void fail(const char* what, boost::system::error_code ec) {
    fmt::print(stderr, "{}: {}\n", what, ec.message());
    std::exit(1);
  }

  asio::io_context& io_;
  tcp::acceptor server_;
  tcp::acceptor local_;
  int control_;
  std::size_t pairs_;
  std::size_t opened_ = 0, attached_ = 0, localAccepted_ = 0;
  std::size_t uploaded_ = 0, downloaded_ = 0;
  char sink_ = 0;
  std::deque<std::shared_ptr<tcp::socket>> data_, locals_;
};

// Runs `io` until `done` holds, for at most `limit`.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t pairs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 9000;
  const long limit = raiseDescriptorLimit();
  if (static_cast<long>(2 * pairs + 64) > limit) {
    fmt::print(stderr, "{} pairs need about {} descriptors per process; the limit is {}\n", pairs,
               2 * pairs + 64, limit);
    return 1;
  }
  unsigned short serverPort = 0, localPort = 0;
  const int serverFd = listenLoopback(serverPort, 4096);
  const int localFd = listenLoopback(localPort, 4096);
  ClientProcess client({"tcp", std::to_string(localPort)},
                       "127.0.0.1:" + std::to_string(serverPort));
  const int control = acceptRegistered(serverFd, "tcp");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client settles
  const long rssBefore = client.rssKiB();

  asio::io_context io(1);
  StandIn standIn(io, serverFd, localFd, control, pairs);
  const auto start = Clock::now();
  standIn.open();
  if (!runUntil(
          io, [&] { return standIn.allOpen(); }, std::chrono::seconds(300))) {
    fmt::print(stderr, "the pairs did not all open\n");
    return 1;
  }
  const std::chrono::duration<double> openTime = Clock::now() - start;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rssOpen = client.rssKiB();

  standIn.exchange();
  if (!runUntil(
          io, [&] { return standIn.exchanged(); }, std::chrono::seconds(120))) {
    fmt::print(stderr, "not every pair carried its bytes\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rssUsed = client.rssKiB();

  const double n = static_cast<double>(pairs);
  fmt::print("{} concurrent spliced pairs (descriptor limit {})\n", pairs, limit);
  fmt::print("  opened in {:.2f} s ({:.0f} pairs/s, at most {} tcp_open waiting)\n",
             openTime.count(), n / openTime.count(), kInFlight);
  fmt::print(
      "  client resident memory: {} KiB before, {} KiB with the pairs open, {} KiB after "
      "each carried a byte each way\n",
      rssBefore, rssOpen, rssUsed);
  fmt::print("  per idle pair: {:.2f} KiB freshly opened, {:.2f} KiB after use\n",
             static_cast<double>(rssOpen - rssBefore) / n,
             static_cast<double>(rssUsed - rssBefore) / n);
  return 0;
}
