#include "http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "common/tasks.hpp"
#include "control_link.hpp"

namespace portwick::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kReadBuffer = std::size_t{64} << 10;
}  // namespace

HttpResponse textResponse(unsigned status, std::string body, std::string_view contentType) {
  HttpResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

HttpServer::HttpServer(tcp::acceptor acceptor, HttpServerLimits limits, HttpHandler handler,
                       const Log& log, std::string name)
    : acceptor_(std::move(acceptor)),
      local_(acceptor_.local_endpoint()),
      limits_(limits),
      handler_(std::move(handler)),
      log_(log),
      name_(std::move(name)) {}

void HttpServer::start(TaskGroup& tasks) { tasks.spawn(acceptLoop(tasks)); }

void HttpServer::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto* stream : idle_) stream->close();
  idle_.clear();
}

asio::awaitable<void> HttpServer::acceptLoop(TaskGroup& tasks) {
  auto self = shared_from_this();
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (closed_ || ec == asio::error::operation_aborted) break;
      log_("{}: accept failed: {}", name_, ec.message());
      continue;  // e.g. out of descriptors: the listener itself is fine
    }
    if (open_ >= limits_.maxConnections) {
      if (!saturated_) {
        log_("{}: {} connections open, refusing more visitors", name_, open_);
        saturated_ = true;
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    saturated_ = false;
    socket.set_option(tcp::no_delay(true));
    tasks.spawn(serve(std::move(socket)));
  }
}

asio::awaitable<void> HttpServer::serve(tcp::socket socket) {
  auto self = shared_from_this();
  ++open_;
  struct Count {
    std::size_t& n;
    ~Count() { --n; }
  } count{open_};
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  const std::string who = endpointText(peer);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Beast reads at most what the buffer has room for: a tiny one means a system call per
  // few hundred bytes of a large body.
  buffer.reserve(kReadBuffer);
  while (!closed_) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits_.maxBody);
    parser.header_limit(kHeaderLimit);
    stream.expires_after(limits_.timeout);
    idle_.insert(&stream);
    auto [rec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    idle_.erase(&stream);
    if (rec) {
      std::optional<HttpResponse> refusal;
      if (rec == http::error::body_limit) {
        log_("{}: {}: request body over {} bytes, connection closed", name_, who, limits_.maxBody);
        refusal = textResponse(413, "request body too large\n");
      } else if (rec == http::error::header_limit) {
        log_("{}: {}: request head over {} bytes, connection closed", name_, who, kHeaderLimit);
        refusal = textResponse(431, "request header fields too large\n");
      } else if (rec == beast::error::timeout) {
        if (parser.got_some()) log_("{}: {}: request too slow, connection closed", name_, who);
      } else if (rec != http::error::end_of_stream && rec != asio::error::eof &&
                 rec != asio::error::operation_aborted && rec != asio::error::connection_reset &&
                 rec != http::error::partial_message) {
        log_("{}: {}: bad request ({}), connection closed", name_, who, rec.message());
        refusal = textResponse(400, "bad request: " + rec.message() + "\n");
      }
      if (refusal && stream.socket().is_open()) {
        refusal->keep_alive(false);
        stream.expires_after(limits_.timeout);
        co_await http::async_write(stream, *refusal, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    HttpRequest req = parser.release();
    const bool keepAlive = req.keep_alive();
    HttpResponse res = co_await handler_(std::move(req), peer);
    res.keep_alive(keepAlive && !closed_);
    stream.expires_after(limits_.timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      log_("{}: {}: reply not delivered ({}), connection closed", name_, who, wec.message());
      break;
    }
    if (!res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

}  // namespace portwick::devserver
