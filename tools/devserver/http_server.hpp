#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.hpp"

namespace portwick {
class TaskGroup;
}

namespace portwick::devserver {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A reply as the server writes it. Its fields are a list of its own rather than Beast's,
// which hold a value of less than 64 KiB: a relayed reply may carry longer ones.
struct HttpResponse {
  // Sent with its standard reason phrase.
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> fields;  // written in this order
  std::string body;
  bool keepAlive = true;  // false: "Connection: close", and the connection ends after it

  // Adds a field after the others.
  void add(std::string_view name, std::string_view value) { fields.emplace_back(name, value); }
  // The first value of the field `name`, in any spelling; empty when there is none.
  std::string_view value(std::string_view name) const;
};

// Answers one request; `peer` is the visitor's address.
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(
    HttpRequest request, boost::asio::ip::tcp::endpoint peer)>;

struct HttpServerLimits {
  std::size_t maxBody = 1 << 20;
  std::size_t maxConnections = 512;
  // For each step: a read that brings no byte of a request, a write that takes none of a
  // reply.
  std::chrono::milliseconds timeout{60000};
  // For a whole request head, the wait for it on a kept-alive connection included: a
  // connection that idles or sends its head a byte at a time holds its place this long.
  std::chrono::milliseconds headTimeout{10000};
  // For a whole request body, from the end of its head: a body that comes a byte at a time
  // holds its place this long, then the visitor gets 408.
  std::chrono::milliseconds bodyTimeout{60000};
};

// A small HTTP/1.1 server on one listener: keep-alive, a bound on bodies, header size,
// open connections, the time each step may take and the time for a request head and for
// its body. A fault on one connection (bad syntax, too large, too slow) ends that
// connection alone, with a log line. When every connection is taken, a new visitor takes
// the place of the one that has waited longest for a whole request (head and body), so
// held connections cannot lock visitors out.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // `name` labels the server's log lines ("web API", "tunnel 3fa9c1d2").
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, HttpServerLimits limits, HttpHandler handler,
             const Log& log, std::string name);

  boost::asio::ip::tcp::endpoint local() const { return local_; }

  // Starts accepting in a task of `tasks`.
  void start(TaskGroup& tasks);
  // Stops accepting; connections that wait for their next request are closed, a request
  // in progress gets its answer first.
  void close();

 private:
  boost::asio::awaitable<void> acceptLoop(TaskGroup& tasks);
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  HttpServerLimits limits_;
  HttpHandler handler_;
  Log log_;
  std::string name_;
  // A connection that has not sent a whole request yet.
  struct Waiting {
    std::chrono::steady_clock::time_point since;  // when it began to wait for the request
    bool headDone = false;  // its body is coming: closing the listener lets it finish
  };
  std::map<boost::asio::ip::tcp::socket*, Waiting> waiting_;
  std::size_t open_ = 0;
  bool closed_ = false;
  bool saturated_ = false;  // the connection limit has been hit and not yet left
};

// A reply with `status`, a plain-text body and the given content type.
HttpResponse textResponse(unsigned status, std::string body,
                          std::string_view contentType = "text/plain; charset=utf-8");

}  // namespace portwick::devserver
