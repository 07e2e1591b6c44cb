/*
 * Lets tests written as plain sequential code talk to a live server over loopback sockets. The
 * server runs on an io_context and thread of its own, and its log lines cross to the test thread
 * under a mutex. The test's side runs short coroutines on a second io_context, which advances only
 * while the test thread waits for a result. Most steps go through run, so they either finish or
 * fail with "timed out", and failures come back as results.
 */
#include "harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "protocol/message_types.hpp"

namespace portwick::devserver::test {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;

namespace {
const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");
}

// Port 0 lets the system pick free ports, so servers don't collide; the real numbers come from the
// endpoints after the start. The 2 s limits lie below the 5 s default of the test's own steps, so
// a server time limit shows up before the step gives up.
Options testOptions() {
  Options o;
  o.controlAddr = "127.0.0.1:0";
  o.apiAddr = "127.0.0.1:0";
  o.webAddr = "127.0.0.1:0";
  o.httpTimeout = 2s;
  o.attachTimeout = 2s;
  o.handshakeTimeout = 2s;
  o.visitorTimeout = 2s;
  return o;
}

RunningServer::RunningServer(Options opts) {
  // Called on the constructing thread during start and on the server's thread afterwards, hence
  // the lock. The line is copied because the view need not outlive the call.
  Log log([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    changed_.notify_all();
  });
  server_ = std::make_unique<DevServer>(io_.get_executor(), std::move(opts), log);
  // Started before the thread exists, so the endpoints are stored before anything runs
  // concurrently. A failed start can throw here without leaving a thread that would have to be
  // joined.
  auto started = server_->start();
  if (!started) throw std::runtime_error("devserver did not start: " + started.error().text());
  endpoints_ = server_->endpoints();
  thread_ = std::thread([this] { io_.run(); });
}

RunningServer::~RunningServer() {
  // Posted so that stop runs on the server's own thread, not beside its handlers. The join then
  // returns once the io_context has run out of work.
  asio::post(io_, [this] { server_->stop(); });
  thread_.join();
}

bool RunningServer::waitLog(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate searches all lines since the start, so a line logged before this call counts
  // too. The lock is released while waiting, which lets the logger add lines.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

std::string RunningServer::log() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

namespace {

asio::awaitable<Result<tcp::socket>> dialTask(std::uint16_t port, int receiveBuffer) {
  tcp::socket s(co_await asio::this_coro::executor);
  s.open(tcp::v4());
  // Set between open and connect because the receive window is negotiated during the TCP
  // handshake; hence the explicit open.
  if (receiveBuffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  auto [ec] = co_await s.async_connect(tcp::endpoint(kLoopback, port), as_tuple(use_awaitable));
  if (ec) co_return fail("connect: " + ec.message());
  s.set_option(tcp::no_delay(true));
  co_return std::move(s);
}

}  // namespace

Result<tcp::socket> Wire::dial(std::uint16_t port, int receiveBuffer) {
  return run(dialTask(port, receiveBuffer));
}

Result<std::unique_ptr<Conn>> Wire::connect(std::uint16_t port, int receiveBuffer) {
  auto s = dial(port, receiveBuffer);
  if (!s) return fail(s.error());
  // Kept behind a pointer so that the connection never changes its address: its reader and writer
  // are built on its own socket member.
  return std::make_unique<Conn>(std::move(*s));
}

Result<void> Wire::send(Conn& c, const protocol::Message& m) {
  // The message is a by-value parameter, so the coroutine's frame owns a copy for as long as the
  // write is suspended.
  return run([](Conn& c, protocol::Message m) -> asio::awaitable<Result<void>> {
    co_return co_await c.writer.write(m);
  }(c, m));
}

Result<protocol::Message> Wire::read(Conn& c, std::chrono::milliseconds limit) {
  return run(c.reader.read(), limit);
}

// Sends one message and reads one answer. A refusal by the server is still a successful result,
// with Type "error"; only a failed send or read gives a failure.
Result<protocol::Message> Wire::registerTunnel(Conn& c, std::string proto, std::string token,
                                               std::string requestedID, std::int64_t requestedPort,
                                               std::string appProfile) {
  protocol::Message m;
  m.Type = protocol::msg::kRegister;
  m.Token = std::move(token);
  m.Proto = std::move(proto);
  m.LocalAddr = "127.0.0.1:1";
  m.AppProfile = std::move(appProfile);
  m.RequestedTunnelID = std::move(requestedID);
  m.RequestedPort = requestedPort;
  if (auto sent = send(c, m); !sent) return fail(sent.error());
  return read(c);
}

Result<void> Wire::write(tcp::socket& s, std::string bytes) {
  // The bytes move into the coroutine's frame because an Asio buffer only points at them.
  return run([](tcp::socket& s, std::string bytes) -> asio::awaitable<Result<void>> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), as_tuple(use_awaitable));
    if (ec) co_return fail("write: " + ec.message());
    co_return Result<void>{};
  }(s, std::move(bytes)));
}

Result<std::string> Wire::readN(tcp::socket& s, std::size_t n, std::chrono::milliseconds limit) {
  return run(
      [](tcp::socket& s, std::size_t n) -> asio::awaitable<Result<std::string>> {
        std::string out(n, '\0');
        auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), as_tuple(use_awaitable));
        // An early end of stream isn't a failure: with n = 10 and a peer that closes after 4
        // bytes, the result is those 4 bytes.
        out.resize(got);
        if (ec && ec != asio::error::eof) co_return fail("read: " + ec.message());
        co_return out;
      }(s, n),
      limit);
}

Result<std::string> Wire::readToEnd(tcp::socket& s, std::chrono::milliseconds limit) {
  return run(
      [](tcp::socket& s) -> asio::awaitable<Result<std::string>> {
        std::string out;
        char buf[65536];
        for (;;) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
          // Appended before the error is looked at; at the end of the stream n is 0 and this adds
          // nothing.
          out.append(buf, n);
          if (ec == asio::error::eof) co_return out;
          if (ec) co_return fail("read: " + ec.message());
        }
      }(s),
      limit);
}

asio::awaitable<Result<Reply>> Wire::httpTask(std::uint16_t port, std::string method,
                                              std::string target, std::string body,
                                              std::map<std::string, std::string> headers) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto [cec] =
      co_await stream.async_connect(tcp::endpoint(kLoopback, port), as_tuple(use_awaitable));
  if (cec) co_return fail("connect: " + cec.message());
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(target);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Applied after Host, and set replaces, so a caller can override that field as well.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  // A POST, PUT or PATCH without a body still announces "Content-Length: 0", while a GET without
  // one sends no length.
  if (!req.body().empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.content_length(req.body().size());
  }
  auto [wec, wn] = co_await http::async_write(stream, req, as_tuple(use_awaitable));
  if (wec) co_return fail("write request: " + wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raised to 4 GiB, since Beast's default bound would reject large replies.
  parser.body_limit(std::uint64_t{1} << 32);
  // A reply to HEAD may announce a length but carries no body; without this the parser would wait
  // for one.
  if (method == "HEAD") parser.skip(true);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  if (rec) co_return fail("read reply: " + rec.message());
  auto res = parser.release();
  Reply r;
  r.status = res.result_int();
  for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  r.body = std::move(res.body());
  co_return r;
}

Result<udp::socket> Wire::udpSocket() {
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  // Port 0 picks a free port. Bind runs only if open worked, so ec holds the first error.
  if (!ec) s.bind(udp::endpoint(kLoopback, 0), ec);
  if (ec) return fail("udp: " + ec.message());
  return s;
}

Result<void> Wire::sendTo(udp::socket& s, std::uint16_t port, std::string data) {
  boost::system::error_code ec;
  s.send_to(asio::buffer(data), udp::endpoint(kLoopback, port), 0, ec);
  if (ec) return fail("send: " + ec.message());
  return {};
}

Result<std::string> Wire::receive(udp::socket& s, std::chrono::milliseconds limit) {
  return run(
      [](udp::socket& s) -> asio::awaitable<Result<std::string>> {
        // Large enough for the biggest UDP datagram, so none is cut. Each call takes one datagram
        // and drops the sender's address.
        std::string buf(65536, '\0');
        udp::endpoint from;
        auto [ec, n] =
            co_await s.async_receive_from(asio::buffer(buf), from, as_tuple(use_awaitable));
        if (ec) co_return fail("receive: " + ec.message());
        buf.resize(n);
        co_return buf;
      }(s),
      limit);
}

}  // namespace portwick::devserver::test
