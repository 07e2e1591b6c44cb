#include "tunnel/tcp_forward.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/text.hpp"
#include "net/dial.hpp"
#include "net/splice.hpp"
#include "protocol/message_io.hpp"
#include "protocol/message_types.hpp"

namespace portwick::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void closeSocket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

}  // namespace

// The two connections of one public connection. Shared by the handler and its upload
// task; only the handler closes them.
struct TCPForwarder::Pair {
  Pair(tcp::socket l, tcp::socket d) : local(std::move(l)), data(std::move(d)) {}
  void close() {
    closeSocket(data);
    closeSocket(local);
  }

  tcp::socket local;
  tcp::socket data;
};

struct TCPForwarder::Attached {
  std::shared_ptr<Pair> pair;
  std::string early;  // bytes that arrived with the attach reply, its line feed included
};

TCPForwarder::TCPForwarder(const Config& cfg, Timings timings, StatusOutput& out)
    : localAddr_(cfg.LocalAddr),
      serverAddr_(cfg.ServerAddr),
      token_(cfg.Token),
      timings_(timings),
      out_(out) {}

// Not coroutines themselves: a spliced pair lives for hours, and its frames should not
// carry the message, the send function or anything else of the handshake.
asio::awaitable<void> TCPForwarder::handle(protocol::Message open, SendFunc send) {
  return splice(start(std::move(open.ConnID), std::move(send)));
}

asio::awaitable<std::shared_ptr<TCPForwarder::Pair>> TCPForwarder::start(std::string connID,
                                                                         SendFunc send) {
  std::optional<Attached> attached = co_await attach(connID, send);
  if (!attached) co_return nullptr;
  std::shared_ptr<Pair> pair = std::move(attached->pair);
  const bool begun = co_await begin(pair, std::move(attached->early));
  if (!begun) {
    pair->close();
    co_return nullptr;
  }
  co_return pair;
}

asio::awaitable<void> TCPForwarder::splice(asio::awaitable<std::shared_ptr<Pair>> started) {
  std::shared_ptr<Pair> pair = co_await std::move(started);
  if (!pair) co_return;
  // The server's side decides the pair's life: when this direction ends, both close.
  co_await net::asyncPump(pair->data, pair->local, asio::use_awaitable);
  pair->close();
}

asio::awaitable<std::optional<TCPForwarder::Attached>> TCPForwarder::attach(
    const std::string& connID, const SendFunc& send) {
  auto local = co_await net::dialTCP(localAddr_, timings_.keepAlive, timings_.localConnect);
  if (!local) {
    co_await rejectTCP(send, connID, std::move(local).error());
    co_return std::nullopt;
  }
  auto data = co_await net::dialTCP(serverAddr_, timings_.keepAlive);
  if (!data) {
    co_await rejectTCP(send, connID, std::move(data).error());
    closeSocket(*local);
    co_return std::nullopt;
  }

  std::optional<Error> refused;
  protocol::Message hello;
  hello.Type = protocol::msg::kTCPAttach;
  hello.Token = token_;
  hello.ConnID = connID;
  protocol::MessageWriter<tcp::socket> writer(*data);
  protocol::MessageReader<tcp::socket> reader(*data, timings_.maxMessageBytes);
  if (auto written = co_await writer.write(hello); !written) {
    refused = std::move(written).error();
  } else if (auto reply = co_await reader.read(); !reply) {
    refused = std::move(reply).error();
  } else if (reply->Type == protocol::msg::kError) {
    refused = Error(reply->Error);
  }
  if (refused) {
    co_await rejectTCP(send, connID, std::move(*refused));
    closeSocket(*data);
    closeSocket(*local);
    co_return std::nullopt;
  }
  std::string early = reader.takeBuffered();
  co_return Attached{std::make_shared<Pair>(std::move(*local), std::move(*data)), std::move(early)};
}

asio::awaitable<bool> TCPForwarder::begin(std::shared_ptr<Pair> pair, std::string early) {
  // The reply's line feed belongs to the reply. It may not have arrived with it: then it
  // is the first byte that the data connection delivers.
  const bool lineFeedPending = early.empty();
  if (!early.empty() && early.front() == '\n') early.erase(0, 1);
  if (!early.empty()) {
    auto [ec, n] = co_await asio::async_write(pair->local, asio::buffer(early),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
  }

  // The upload direction runs on its own. When the local service has finished sending,
  // the server is told so (a half-close): otherwise a service that answers and closes would
  // leave its visitor waiting for ever. A read failure shuts down nothing, and the pair
  // lives on until the server's side ends.
  net::asyncPump(pair->local, pair->data, [pair](net::PumpEnd end) {
    if (end == net::PumpEnd::EndOfStream) {
      boost::system::error_code ignored;
      pair->data.shutdown(tcp::socket::shutdown_send, ignored);
    }
  });

  if (!lineFeedPending) co_return true;
  boost::system::error_code ec;
  pair->data.non_blocking(true, ec);
  for (;;) {
    auto [waited] =
        co_await pair->data.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return false;
    char first = 0;
    pair->data.read_some(asio::buffer(&first, 1), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return false;
    if (first == '\n') co_return true;
    auto [written, n] = co_await asio::async_write(pair->local, asio::buffer(&first, 1),
                                                   asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !written;
  }
}

asio::awaitable<void> TCPForwarder::rejectTCP(const SendFunc& send, std::string connID,
                                              std::optional<Error> cause) {
  if (!cause) cause = Error("unknown tcp reject");
  out_.print(fmt::format("tcp connection rejected: {}\n", displayText(cause->text())));
  protocol::Message reject;
  reject.Type = protocol::msg::kTCPReject;
  reject.ConnID = std::move(connID);
  reject.Error = cause->text();
  co_await send(std::move(reject));
}

}  // namespace portwick::tunnel
