#include "tunnel/tcp_forward.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/text.hpp"
#include "common/time_limit.hpp"
#include "net/dial.hpp"
#include "net/proxy_dial.hpp"
#include "net/proxy_protocol.hpp"
#include "net/pump.hpp"
#include "protocol/attach_line_end.hpp"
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

// Sends tcp_attach and reads the server's answer: the refusal, if any.
asio::awaitable<std::optional<Error>> attachHandshake(protocol::MessageWriter<tcp::socket>& writer,
                                                      protocol::MessageReader<tcp::socket>& reader,
                                                      const protocol::Message& hello) {
  if (auto written = co_await writer.write(hello); !written) co_return std::move(written).error();
  auto reply = co_await reader.read();
  if (!reply) co_return std::move(reply).error();
  if (protocol::parseMessageType(reply->Type) == protocol::MessageType::Error) {
    co_return Error(reply->Error);
  }
  co_return std::nullopt;
}

// A time limit as people write it: "30s", "1.5s", "300ms".
std::string limitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{}s", static_cast<double>(d.count()) / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// What a pair keeps for its listener, only while one listens.
struct TCPForwarder::Watch {
  std::shared_ptr<EventObserver> events;
  std::string connID;
  EventClock::time_point attachedAt;
};

// The two connections of one public connection. Shared by the handler and its upload
// task; only the handler closes them.
struct TCPForwarder::Pair {
  Pair(tcp::socket l, tcp::socket d, std::shared_ptr<Traffic> t)
      : local(std::move(l)), data(std::move(d)), traffic(std::move(t)) {
    toLocal.total = &traffic->tcp.in;
    toVisitor.total = &traffic->tcp.out;
  }
  void close() {
    closeSocket(data);
    closeSocket(local);
  }
  // Tells the listener, if any, that the pair has ended (once).
  void reportEnd() {
    if (!watch) return;
    watch->events->tcpEnded({.connID = watch->connID,
                             .in = toLocal.bytes,
                             .out = toVisitor.bytes,
                             .took = EventClock::now() - watch->attachedAt});
    watch.reset();
  }
  // The upload direction has ended: wakes the handler if it waits for that.
  void uploadEnded() {
    uploadDone = true;
    if (uploadWaiter != nullptr) uploadWaiter->cancel();
  }

  tcp::socket local;
  tcp::socket data;
  std::shared_ptr<Traffic> traffic;  // kept alive for the tallies' totals
  net::ByteTally toLocal, toVisitor;
  std::unique_ptr<Watch> watch;
  bool uploadDone = false;
  // Set while the handler waits for the upload to end (only then: an idle pair holds no
  // timer).
  asio::steady_timer* uploadWaiter = nullptr;
};

struct TCPForwarder::Attached {
  std::shared_ptr<Pair> pair;
  std::string early;  // bytes that arrived with the attach reply, its line feed included
};

TCPForwarder::TCPForwarder(const Config& cfg, Timings timings, StatusOutput& out,
                           std::shared_ptr<Traffic> traffic)
    : localAddr_(cfg.LocalAddr),
      serverAddr_(cfg.ServerAddr),
      proxy_(cfg.Proxy),
      token_(cfg.Token),
      timings_(timings),
      out_(out),
      traffic_(traffic ? std::move(traffic) : std::make_shared<Traffic>()),
      proxyProtocol_(cfg.ProxyProtocol) {}

void TCPForwarder::setPublicAddress(std::string_view host, std::int64_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  // A name is no address: the header then names the zero address, at the public port.
  if (ec) address = asio::ip::address_v4::any();
  publicEndpoint_ =
      tcp::endpoint(address, port > 0 && port <= 65535 ? static_cast<unsigned short>(port)
                                                       : static_cast<unsigned short>(0));
}

// Not coroutines themselves: a spliced pair lives for hours, and its frames should not
// carry the message, the send function or anything else of the handshake.
asio::awaitable<void> TCPForwarder::handle(protocol::Message open, SendFunc send, Arrival arrival) {
  return runPair(
      start(std::move(open.ConnID), std::move(open.RemoteAddr), std::move(send), arrival),
      timings_.halfClosedPair);
}

asio::awaitable<std::shared_ptr<TCPForwarder::Pair>> TCPForwarder::start(std::string connID,
                                                                         std::string remote,
                                                                         SendFunc send,
                                                                         Arrival arrival) {
  const auto events = events_;
  const auto openedAt = events ? EventClock::now() : EventClock::time_point();
  if (events) events->tcpOpened(connID);
  if (const auto access = access_) {
    if (auto refused = access->checkAddress(remote)) {
      // Turned away before anything connects; the summary line speaks for it.
      const std::string address = shownAddress(remote);
      access->refused(
          {.kind = RefusedKind::TCP, .reason = *refused, .address = address, .connID = connID});
      const Error cause(
          fmt::format("refused by the tunnel's address rules ({})", refusalReasonName(*refused)));
      if (events) events->tcpRejected(connID, cause.text());
      co_await sendReject(send, std::move(connID), cause);
      co_return nullptr;
    }
  }
  // An announcement older than the time we would give its attach has outlived its visitor
  // (the process was stopped, or the connection stalled): connecting for it would only
  // bother the local service and the server.
  const auto age = arrival.ageAt(MessageAges::Clock::now());
  if (age > timings_.attachAnswer) {
    co_await rejectTCP(send, connID,
                       Error(fmt::format("tcp_open is {:.1f}s old, older than the {} attach limit",
                                         std::chrono::duration<double>(age).count(),
                                         limitText(timings_.attachAnswer))));
    co_return nullptr;
  }
  std::optional<Attached> attached = co_await attach(connID, send);
  if (!attached) co_return nullptr;
  std::shared_ptr<Pair> pair = std::move(attached->pair);
  if (events) {
    const auto now = EventClock::now();
    events->tcpAttached(connID, now - openedAt);
    pair->watch = std::make_unique<Watch>(Watch{events, std::move(connID), now});
  }
  std::string header;
  if (proxyProtocol_ != 0) {
    header =
        net::proxyProtocolHeader(proxyProtocol_, net::visitorEndpoint(remote), publicEndpoint_);
  }
  const bool begun = co_await begin(pair, std::move(attached->early), std::move(header));
  if (!begun) {
    pair->close();
    pair->reportEnd();
    co_return nullptr;
  }
  co_return pair;
}

asio::awaitable<void> TCPForwarder::runPair(asio::awaitable<std::shared_ptr<Pair>> started,
                                            std::chrono::milliseconds halfClosedLimit) {
  std::shared_ptr<Pair> pair = co_await std::move(started);
  if (!pair) co_return;
  const net::PumpEnd down =
      co_await net::asyncPump(pair->data, pair->local, asio::use_awaitable, true, &pair->toLocal);
  if (down == net::PumpEnd::EndOfStream && !pair->uploadDone) {
    // The visitor has finished sending; many services answer only now. The end goes on to
    // the local service and its answer still comes back, within a bound.
    boost::system::error_code ignored;
    pair->local.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer waiter(pair->local.get_executor(), halfClosedLimit);
    pair->uploadWaiter = &waiter;
    (void)co_await waiter.async_wait(asio::as_tuple(asio::use_awaitable));
    pair->uploadWaiter = nullptr;
  }
  // Otherwise the server's side decides the pair's life: when it ends or fails, both close.
  pair->close();
  pair->reportEnd();
}

asio::awaitable<std::optional<TCPForwarder::Attached>> TCPForwarder::attach(
    const std::string& connID, const SendFunc& send) {
  auto local = co_await net::dialTCP(localAddr_, timings_.keepAlive, timings_.localConnect);
  if (!local) {
    co_await rejectTCP(send, connID, std::move(local).error());
    co_return std::nullopt;
  }
  // Bounded as the control connection's connect is: a proxy that takes the connection and
  // never answers must not hold the local one.
  auto data =
      co_await net::dialThrough(proxy_, serverAddr_, timings_.keepAlive, timings_.controlConnect);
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
  // A server that never answers must not hold both sockets for ever.
  auto answered =
      co_await withinTimeLimit(attachHandshake(writer, reader, hello), timings_.attachAnswer);
  if (answered) {
    refused = std::move(*answered);
  } else {
    refused = Error("no answer to tcp_attach in time");
  }
  if (refused) {
    co_await rejectTCP(send, connID, std::move(*refused));
    closeSocket(*data);
    closeSocket(*local);
    co_return std::nullopt;
  }
  std::string early = reader.takeBuffered();
  co_return Attached{std::make_shared<Pair>(std::move(*local), std::move(*data), traffic_),
                     std::move(early)};
}

asio::awaitable<bool> TCPForwarder::begin(std::shared_ptr<Pair> pair, std::string early,
                                          std::string header) {
  // The reply's line feed belongs to the reply. It may not have arrived with it: then it
  // is the first byte that the data connection delivers.
  protocol::AttachLineEnd lineEnd;
  const std::string_view first = lineEnd.strip(early);
  // The header goes with the first bytes, so a service that reads it with its first segment
  // finds both; without early bytes it goes alone, at once, since a service that speaks
  // first waits for it before its greeting.
  if (!first.empty() || !header.empty()) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(first)};
    auto [ec, n] =
        co_await asio::async_write(pair->local, buffers, asio::as_tuple(asio::use_awaitable));
    pair->toLocal.add(n > header.size() ? n - header.size() : 0);
    if (ec) co_return false;
  }

  // The upload direction runs on its own. When the local service has finished sending,
  // the server is told so (a half-close): otherwise a service that answers and closes would
  // leave its visitor waiting for ever. A read failure shuts down nothing, and the pair
  // lives on until the server's side ends.
  net::asyncPump(
      pair->local, pair->data,
      [pair](net::PumpEnd end) {
        if (end == net::PumpEnd::EndOfStream) {
          boost::system::error_code ignored;
          pair->data.shutdown(tcp::socket::shutdown_send, ignored);
        }
        pair->uploadEnded();
      },
      true, &pair->toVisitor);

  if (lineEnd.settled()) co_return true;
  boost::system::error_code ec;
  pair->data.non_blocking(true, ec);
  for (;;) {
    auto [waited] =
        co_await pair->data.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return false;
    char byte = 0;
    pair->data.read_some(asio::buffer(&byte, 1), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return false;
    const std::string_view rest = lineEnd.strip(std::string_view(&byte, 1));
    if (rest.empty()) co_return true;
    auto [written, n] = co_await asio::async_write(pair->local, asio::buffer(rest),
                                                   asio::as_tuple(asio::use_awaitable));
    pair->toLocal.add(n);
    co_return !written;
  }
}

asio::awaitable<void> TCPForwarder::rejectTCP(const SendFunc& send, std::string connID,
                                              std::optional<Error> cause) {
  if (!cause) cause = Error("unknown tcp reject");
  out_.print(fmt::format("tcp connection rejected: {}\n", displayText(cause->text())));
  if (events_) events_->tcpRejected(connID, cause->text());
  co_await sendReject(send, std::move(connID), *cause);
}

asio::awaitable<void> TCPForwarder::sendReject(const SendFunc& send, std::string connID,
                                               const Error& cause) {
  protocol::Message reject;
  reject.Type = protocol::msg::kTCPReject;
  reject.ConnID = std::move(connID);
  reject.Error = cause.text();
  co_await send(std::move(reject));
}

}  // namespace portwick::tunnel
