#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "devserver.hpp"
#include "protocol/message.hpp"
#include "protocol/message_io.hpp"

namespace portwick::devserver::test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Options for tests: every listener on 127.0.0.1 port 0 and short time limits.
Options testOptions();

// A DevServer running on a thread of its own, collecting its log lines.
class RunningServer {
 public:
  explicit RunningServer(Options opts = testOptions());
  ~RunningServer();

  std::uint16_t controlPort() const { return endpoints_.control.port(); }
  std::uint16_t apiPort() const { return endpoints_.api.port(); }
  std::uint16_t webPort() const { return endpoints_.web.port(); }

  // Waits until a log line contains `needle`; true when one does.
  bool waitLog(std::string_view needle, std::chrono::milliseconds timeout = 5s);
  std::string log();

 private:
  asio::io_context io_{1};
  std::unique_ptr<DevServer> server_;
  Endpoints endpoints_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// One connection to the control port, speaking messages.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), reader(socket), writer(socket) {}
  tcp::socket socket;
  protocol::MessageReader<tcp::socket> reader;
  protocol::MessageWriter<tcp::socket> writer;
};

// A visitor's view of an HTTP reply.
struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // last value per name, names as sent
  std::string body;
};

// The test's side of the wire: its own io_context on the test thread, every step bounded.
class Wire {
 public:
  template <class T>
  using Outcome = std::shared_ptr<std::optional<Result<T>>>;

  // Starts `task` in the background (it runs whenever the test waits for something); its
  // result appears in the outcome, "timed out" after `limit`.
  template <class T>
  Outcome<T> start(asio::awaitable<Result<T>> task, std::chrono::milliseconds limit = 5s) {
    using namespace asio::experimental::awaitable_operators;
    auto out = std::make_shared<std::optional<Result<T>>>();
    asio::co_spawn(
        io,
        [out, limit, task = std::move(task)]() mutable -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, limit);
          auto r = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
          if (r.index() == 0) {
            out->emplace(std::move(std::get<0>(r)));
          } else {
            out->emplace(fail("timed out"));
          }
        },
        asio::detached);
    return out;
  }

  // Runs the wire until `outcome` is there (it always comes: each task has its limit).
  template <class T>
  Result<T> wait(const Outcome<T>& outcome) {
    io.restart();
    while (!outcome->has_value()) {
      if (io.run_one() == 0) return fail("nothing left to run");
    }
    io.poll();
    return std::move(**outcome);
  }

  // Runs `task` to its end or fails with "timed out" after `limit`.
  template <class T>
  Result<T> run(asio::awaitable<Result<T>> task, std::chrono::milliseconds limit = 5s) {
    return wait(start(std::move(task), limit));
  }

  // A control connection; a `receiveBuffer` (bytes) makes it a slow reader's.
  Result<std::unique_ptr<Conn>> connect(std::uint16_t port, int receiveBuffer = 0);
  Result<void> send(Conn& c, const protocol::Message& m);
  Result<protocol::Message> read(Conn& c, std::chrono::milliseconds limit = 5s);
  // register with the given fields and read the answer.
  Result<protocol::Message> registerTunnel(Conn& c, std::string proto, std::string token = "dev",
                                           std::string requestedID = {},
                                           std::int64_t requestedPort = 0,
                                           std::string appProfile = {});

  Result<tcp::socket> dial(std::uint16_t port, int receiveBuffer = 0);
  Result<void> write(tcp::socket& s, std::string bytes);
  // Reads until `n` bytes or the end of the stream.
  Result<std::string> readN(tcp::socket& s, std::size_t n, std::chrono::milliseconds limit = 5s);
  // Reads until the peer ends its stream; fails on a reset or the time limit.
  Result<std::string> readToEnd(tcp::socket& s, std::chrono::milliseconds limit = 5s);

  // One HTTP/1.1 request on a new connection.
  static asio::awaitable<Result<Reply>> httpTask(std::uint16_t port, std::string method,
                                                 std::string target, std::string body = {},
                                                 std::map<std::string, std::string> headers = {});
  Result<Reply> http(std::uint16_t port, std::string method, std::string target,
                     std::string body = {}, std::map<std::string, std::string> headers = {},
                     std::chrono::milliseconds limit = 5s) {
    return run(
        httpTask(port, std::move(method), std::move(target), std::move(body), std::move(headers)),
        limit);
  }

  Result<udp::socket> udpSocket();
  Result<void> sendTo(udp::socket& s, std::uint16_t port, std::string data);
  Result<std::string> receive(udp::socket& s, std::chrono::milliseconds limit = 5s);

  asio::io_context io;
};

}  // namespace portwick::devserver::test
