/*
 * Runs the built server and client programs as child processes and talks to servers over loopback
 * sockets. A server first starts with port 0, the ports it reports are kept, and a restart passes
 * them back in. The echo service runs its coroutines on a thread of its own until it is destroyed.
 * The visitor helpers need no thread: each runs a coroutine on a private io_context in the calling
 * thread, stores the result in a local of the helper, and returns when the work ends or the time
 * limit passes.
 */
#include "support/edge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "support/udp_echo.hpp"

namespace portwick::test {

Edge::Edge(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) { start(); }

// Asks for an orderly stop with SIGTERM first; kill is the fallback when the wait returns a
// negative value.
Edge::~Edge() {
  if (process_) {
    process_->sendSignal(SIGTERM);
    if (process_->wait() < 0) process_->kill();
  }
}

void Edge::start() {
  auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  // The ports are 0 on the first start, so the system picks free ones. After that they hold the
  // values read back below, which is how a restart lands on the same addresses.
  std::vector<std::string> args = {binaryPath("portwick-devserver"),
                                   "--control",
                                   at(control_),
                                   "--api",
                                   at(api_),
                                   "--web",
                                   at(web_)};
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  process_ = std::make_unique<Process>(args, std::map<std::string, std::string>{});
  control_ = listenedPort(*process_, "control");
  api_ = listenedPort(*process_, "api");
  web_ = listenedPort(*process_, "web");
  // A port of 0 here means that listener was not found in the server's output, so the exception
  // carries the log text.
  if (!control_ || !api_ || !web_) {
    throw std::runtime_error("portwick-devserver did not start:\n" + process_->err());
  }
}

// Searches the standard error of the current process. restart() replaces the process, so text
// logged before a restart no longer matches.
bool Edge::waitLog(const std::string& needle, std::chrono::milliseconds timeout) {
  return process_->waitOutput(
      [&](const std::string&, const std::string& err) {
        return err.find(needle) != std::string::npos;
      },
      timeout);
}

int Edge::restart(const std::function<void()>& whileStopped) {
  process_->sendSignal(SIGTERM);
  // Waiting here matters twice: the new server must bind the ports the old one held, and start()
  // replaces process_, so the exit status has to be taken before that.
  const int status = process_->wait();
  if (whileStopped) whileStopped();
  start();
  return status;
}

ClientHome::ClientHome() = default;

// HOME and XDG_CONFIG_HOME both lead into the temporary folder, so a client that follows them
// keeps its settings apart from those of the user running the tests.
std::map<std::string, std::string> ClientHome::env() const {
  return {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", dir_.path()},
      {"XDG_CONFIG_HOME", dir_.path() + "/config"},
      {"BROWSER", dir_.path() + "/browser"},
      {"PORTWICK_DISABLE_AUTO_UPDATE", "1"},
  };
}

std::unique_ptr<Process> ClientHome::start(std::vector<std::string> args) const {
  args.insert(args.begin(), binaryPath("portwick"));
  return std::make_unique<Process>(args, env());
}

std::string addressAfter(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  auto begin = text.find_first_not_of(" \n", at + marker.size());
  if (begin == std::string::npos) return {};
  const auto end = text.find_first_of(" \n", begin);
  return text.substr(begin, end == std::string::npos ? end : end - begin);
}

}  // namespace portwick::test

namespace portwick::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// Runs `task` on a private io_context for at most `limit`; what is left then is abandoned.
void runFor(asio::awaitable<void> task, std::chrono::milliseconds limit) {
  // The context is local, so returning destroys the frame of a coroutine that is still suspended,
  // along with its sockets. Tasks may therefore refer to locals of the function that called
  // runFor.
  asio::io_context io;
  asio::co_spawn(io, std::move(task), asio::detached);
  // Returns before the limit once no work is left, so a quick exchange doesn't wait out its
  // timeout.
  io.run_for(limit);
}

}  // namespace

// The context is declared first because the acceptor and the socket are built on it and must be
// destroyed before it. Port 0 lets the system choose.
struct EchoService::Impl {
  explicit Impl(const asio::ip::address& at) : acceptor(io, {at, 0}), datagrams(io, {at, 0}) {}
  asio::io_context io{1};
  tcp::acceptor acceptor;
  udp::socket datagrams;
  std::thread thread;
};

EchoService::EchoService(const char* host)
    : impl_(std::make_unique<Impl>(asio::ip::make_address(host))) {
  tcpPort_ = impl_->acceptor.local_endpoint().port();
  udpPort_ = impl_->datagrams.local_endpoint().port();
  auto& io = impl_->io;
  asio::co_spawn(
      io,
      [](tcp::acceptor& acceptor) -> asio::awaitable<void> {
        for (;;) {
          // as_tuple delivers an error as a value instead of throwing it. The first accept error
          // ends the loop.
          auto [ec, s] = co_await acceptor.async_accept(as_tuple(use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              acceptor.get_executor(),
              [](tcp::socket s) -> asio::awaitable<void> {
                std::vector<char> buf(std::size_t{64} << 10);
                for (;;) {
                  auto [rec, n] =
                      co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
                  // The client's end of stream arrives as an error too; returning destroys the
                  // socket and so closes the connection.
                  if (rec) co_return;
                  // Writes all n bytes before reading again, which keeps the order and lets one
                  // buffer serve both directions.
                  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                              as_tuple(use_awaitable));
                  if (wec) co_return;
                }
              }(std::move(s)),
              asio::detached);
        }
      }(impl_->acceptor),
      asio::detached);
  asio::co_spawn(io, echoDatagrams(impl_->datagrams), asio::detached);
  // Started last, since run() returns at once when the context has no work yet.
  impl_->thread = std::thread([&io] { io.run(); });
}

// The thread uses the context inside impl_, so it must have finished before the members are
// destroyed. Destroying a std::thread that was not joined would also end the program.
EchoService::~EchoService() {
  impl_->io.stop();
  impl_->thread.join();
}

std::optional<VisitorReply> visit(const std::string& method, const std::string& url,
                                  std::string body, std::string* error,
                                  std::chrono::milliseconds limit,
                                  const std::map<std::string, std::string>& fields) {
  std::optional<VisitorReply> out;
  std::string why = "timed out";
  const std::string rest = url.substr(url.find("://") + 3);
  const std::string hostPort = rest.substr(0, rest.find('/'));
  const std::string target =
      rest.find('/') == std::string::npos ? "/" : rest.substr(rest.find('/'));
  const auto port = static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
  runFor(
      [&]() -> asio::awaitable<void> {
        beast::tcp_stream s(co_await asio::this_coro::executor);
        auto [cec] =
            co_await s.async_connect(tcp::endpoint(kLoopback, port), as_tuple(use_awaitable));
        if (cec) {
          why = "connect: " + cec.message();
          co_return;
        }
        http::request<http::string_body> req;
        req.version(11);
        req.method_string(method);
        req.target(target);
        req.set(http::field::host, hostPort);
        // set() replaces a field of the same name, so a Host entry in `fields` overrides the one
        // above.
        for (const auto& [name, value] : fields) req.set(name, value);
        req.body() = std::move(body);
        if (!req.body().empty()) req.content_length(req.body().size());
        auto [wec, wn] = co_await http::async_write(s, req, as_tuple(use_awaitable));
        if (wec) {
          why = "write: " + wec.message();
          co_return;
        }
        beast::flat_buffer buffer;
        buffer.reserve(std::size_t{64} << 10);
        http::response_parser<http::string_body> parser;
        // Allows bodies up to 1 GiB, as Beast's default limit would fail the read of a large
        // reply.
        parser.body_limit(std::uint64_t{1} << 30);
        auto [rec, rn] = co_await http::async_read(s, buffer, parser, as_tuple(use_awaitable));
        if (rec) {
          why = "read: " + rec.message();
          co_return;
        }
        auto res = parser.release();
        VisitorReply r;
        r.status = res.result_int();
        for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
        r.body = std::move(res.body());
        // Assigned last, so a failure or timeout part way leaves `out` empty and the caller gets
        // nullopt.
        out = std::move(r);
      }(),
      limit);
  if (!out && error) *error = why;
  return out;
}

std::string tcpRoundTrip(std::uint16_t port, const std::string& bytes, std::size_t expect,
                         std::chrono::milliseconds limit) {
  std::string received;
  runFor(
      [&]() -> asio::awaitable<void> {
        tcp::socket s(co_await asio::this_coro::executor);
        auto [cec] =
            co_await s.async_connect(tcp::endpoint(kLoopback, port), as_tuple(use_awaitable));
        if (cec) co_return;
        // Writing and reading at once: an echo must not stall on full buffers.
        asio::co_spawn(
            s.get_executor(),
            [&]() -> asio::awaitable<void> {
              co_await asio::async_write(s, asio::buffer(bytes), as_tuple(use_awaitable));
            },
            asio::detached);
        std::vector<char> buf(std::size_t{64} << 10);
        // The result can be longer than `expect`, because a read is appended whole. After a
        // failure or timeout, the bytes received so far are returned.
        while (received.size() < expect) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
          received.append(buf.data(), n);
          if (ec) break;
        }
        boost::system::error_code ignored;
        // Also cancels a write still under way in the other coroutine, so the context can run out
        // of work before the limit.
        s.close(ignored);
      }(),
      limit);
  return received;
}

std::optional<std::string> udpRoundTrip(std::uint16_t port, const std::string& datagram,
                                        std::chrono::milliseconds limit) {
  std::optional<std::string> out;
  runFor(
      [&]() -> asio::awaitable<void> {
        udp::socket s(co_await asio::this_coro::executor, udp::endpoint(kLoopback, 0));
        // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other
        // senders are not delivered here.
        s.connect(udp::endpoint(kLoopback, port));
        co_await s.async_send(asio::buffer(datagram), as_tuple(use_awaitable));
        // Larger than any UDP payload over IPv4, so a reply is not cut short. An empty datagram
        // yields an empty string, not nullopt.
        std::string buf(65536, '\0');
        auto [ec, n] = co_await s.async_receive(asio::buffer(buf), as_tuple(use_awaitable));
        if (ec) co_return;
        buf.resize(n);
        out = std::move(buf);
      }(),
      limit);
  return out;
}

}  // namespace portwick::test
