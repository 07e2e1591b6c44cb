#include "tunnel/session.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"
#include "common/time_limit.hpp"
#include "http/own_loop.hpp"
#include "net/proxy_dial.hpp"
#include "protocol/message_types.hpp"
#include "protocol/tunnel_kind.hpp"
#include "tunnel/banner.hpp"

namespace portwick::tunnel {

namespace asio = boost::asio;
using protocol::ControlConnection;
using protocol::Message;
using protocol::MessageType;
using protocol::TunnelKind;
namespace msg = protocol::msg;

std::optional<Error> Run(const Config& cfg, AttachDomain attachDomain,
                         std::vector<Companion> companions, platform::CommandControl* control) {
  if (auto refused = checkConfig(cfg)) return refused;
  http::OwnLoop loop;
  Client client(loop.executor(), cfg, Timings{}, stdout, std::move(attachDomain), &loop.web());
  std::vector<std::shared_ptr<void>> companionStates;
  for (const Companion& companion : companions) {
    if (!companion) continue;
    auto started = companion(loop.executor(), client);
    if (!started) return std::move(started).error();
    companionStates.push_back(std::move(*started));
  }
  // Gone before the loop is: no stop reaches a loop that has ended.
  platform::CommandControl::Hook stopHook;
  if (control != nullptr) {
    stopHook = control->onStop([&loop] { loop.stop(); });
    control->ready();
  }
  auto ended = loop.run(client.loop(), "the tunnel stopped");
  client.flushOutput();
  if (control != nullptr && control->stopRequested()) return std::nullopt;
  // The loop never ends by itself: reaching this is a failure, never a clean exit.
  return ended ? Error("internal error: the tunnel stopped") : std::move(ended).error();
}

Client::Client(asio::any_io_executor ex, Config cfg, Timings timings, std::FILE* out,
               AttachDomain attachDomain, http::Client* web)
    : Client(std::move(ex), std::move(cfg), timings, out, nullptr, {}, std::move(attachDomain),
             web) {}

Client::Client(asio::any_io_executor ex, Config cfg, Timings timings, StatusOutput& shared,
               std::string prefix, AttachDomain attachDomain, http::Client* web)
    : Client(std::move(ex), std::move(cfg), timings, nullptr, &shared, std::move(prefix),
             std::move(attachDomain), web) {}

Client::Client(asio::any_io_executor ex, Config cfg, Timings timings, std::FILE* out,
               StatusOutput* shared, std::string prefix, AttachDomain attachDomain,
               http::Client* web)
    : ex_(std::move(ex)),
      cfg_(std::move(cfg)),
      kind_(protocol::parseTunnelKind(cfg_.Proto)),
      timings_(timings),
      out_(out, shared, std::move(prefix)),
      attachDomain_(std::move(attachDomain)),
      ownWeb_(web != nullptr ? nullptr : std::make_unique<http::Client>(ex_)),
      web_(web != nullptr ? *web : *ownWeb_),
      budget_(std::make_shared<ByteBudget>(ex_)),
      traffic_(std::make_shared<Traffic>()),
      http_(cfg_.LocalAddr, timings_, budget_, traffic_, cfg_.Reach),
      tcp_(cfg_, timings_, out_, traffic_),
      tasks_(ex_) {
  if (VisitorAccess::needed(cfg_)) {
    access_ = std::make_shared<VisitorAccess>(ex_, cfg_, out_, timings_.refusalSummary);
    http_.guard(access_);
    tcp_.guard(access_);
  }
}

void Client::printReady(const Message& registered) { out_.print(readyBanner(registered, cfg_)); }

void Client::observeEvents(std::shared_ptr<EventObserver> observer) {
  if (!events_) {
    events_ = std::make_shared<EventFanOut>();
    http_.observeEvents(events_);
    tcp_.observeEvents(events_);
    if (access_) access_->observeEvents(events_);
  }
  events_->add(std::move(observer));
}

// Turns an exception from a connection's work into an ordinary error, so that loop() reports it
// and reconnects instead of ending the tunnel.
asio::awaitable<Error> Client::guardedRunOnce() {
  std::string what;
  try {
    co_return co_await runOnce();
  } catch (const std::exception& e) {
    what = describeTaskFailure(std::current_exception());
    if (what.empty()) throw;  // this task itself is being cancelled
  }
  co_return Error("internal error: " + what);
}

asio::awaitable<Error> Client::loop() {
  asio::steady_timer timer(ex_);
  for (;;) {
    Error why = co_await guardedRunOnce();
    // A stopped tunnel says nothing more.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return why;
    out_.print(fmt::format("control connection lost: {}\n", displayText(why.text())));
    if (events_) {
      events_->lost(why.text());
      events_->reconnecting(timings_.reconnectDelay);
    }
    timer.expires_after(timings_.reconnectDelay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Both parameters are held by value in the coroutine's frame, so the connection object and the
// message last until the write is over.
asio::awaitable<void> Client::sendControl(std::shared_ptr<ControlConnection> conn, Message m) {
  (void)co_await conn->write(std::move(m));  // the body is not copied on its way out
}

void Client::queueControl(const std::shared_ptr<ControlConnection>& conn, protocol::WireMessage m) {
  conn->send(std::move(m));
}

// The function stays bound to the connection its work came from: after a reconnect, late answers
// still go to the old one, not the new. It also captures `this`, so the client must outlive it.
SendFunc Client::sender(std::shared_ptr<ControlConnection> conn) {
  return [this, conn = std::move(conn)](Message m) { return sendControl(conn, std::move(m)); };
}

namespace {

// What an http_request holds while it is worked on, for the byte budget: its texts and
// body, and a fixed share for its task.
std::size_t footprint(const Message& m) {
  std::size_t n =
      1024 + m.Body.size() + m.URL.size() + m.Host.size() + m.Method.size() + m.RequestID.size();
  for (const auto& [name, values] : m.Headers) {
    n += name.size();
    for (const auto& v : values) n += v.size() + 32;
  }
  return n;
}

}  // namespace

// `held` must already be charged to the budget by the caller; this task only gives it back.
asio::awaitable<void> Client::handleHTTPRequest(std::shared_ptr<ControlConnection> conn, Message m,
                                                std::size_t held) {
  // The request's bytes count until its exchange is over, however the task ends; then the
  // reply counts instead, from when it is queued until it is written.
  struct Charge {
    ByteBudget& budget;
    std::size_t n;
    // Zeroing n makes a second call release nothing, so the early release below and the destructor
    // together return the bytes once.
    void release() { budget.release(std::exchange(n, 0)); }
    ~Charge() { release(); }
  } charge{*budget_, held};
  // handle() takes `m` by reference across its suspensions, which works because `m` lives in this
  // coroutine's frame.
  protocol::WireMessage reply = co_await http_.handle(m);
  charge.release();
  queueControl(conn, std::move(reply));
}

// Not a coroutine: the spliced pair may run for hours and need not keep the message.
asio::awaitable<void> Client::handleTCPOpen(std::shared_ptr<ControlConnection> conn, Message m,
                                            Arrival arrival) {
  return tcp_.handle(std::move(m), sender(std::move(conn)), arrival);
}

asio::awaitable<void> Client::refuseTCPOpen(std::shared_ptr<ControlConnection> conn, Message m) {
  const SendFunc send = sender(std::move(conn));
  co_await tcp_.rejectTCP(send, std::move(m.ConnID),
                          Error(fmt::format("this tunnel forwards {} traffic only", cfg_.Proto)));
}

asio::awaitable<Result<Message>> Client::registerTunnel(ControlConnection& conn, Reader& reader) {
  Message reg;
  reg.Type = msg::kRegister;
  reg.Token = cfg_.Token;
  reg.Proto = cfg_.Proto;
  reg.LocalAddr = cfg_.LocalAddr;
  reg.AppProfile = cfg_.AppProfile;
  reg.RequestedTunnelID = requestedTunnelID_;
  reg.RequestedPort = requestedPort_;
  co_return co_await exchangeRegister(conn, reader, reg);
}

asio::awaitable<Result<Message>> exchangeRegister(
    ControlConnection& conn, protocol::MessageReader<asio::ip::tcp::socket>& reader,
    const Message& reg) {
  if (auto written = co_await conn.write(reg); !written) co_return fail(std::move(written).error());

  auto answer = co_await reader.read();
  if (!answer) co_return answer;
  const auto type = protocol::parseMessageType(answer->Type);
  if (type == MessageType::Error) co_return fail(answer->Error);
  if (type != MessageType::Registered) {
    co_return fail(fmt::format("unexpected register response: {}", answer->Type));
  }
  co_return answer;
}

// Returns nothing both on success and when there is no domain to attach. A failure is not fatal:
// runOnce reports it and carries on with the address the server gave.
asio::awaitable<std::optional<Error>> Client::attachCustomDomain(Message& registered) {
  if (kind_ != TunnelKind::HTTP || cfg_.CustomDomain.empty()) co_return std::nullopt;
  if (!attachDomain_) co_return Error("custom domains are not supported by this build");
  auto attached =
      co_await attachDomain_(web_, cfg_.WebURL, cfg_.Token, registered.TunnelID, cfg_.CustomDomain);
  if (!attached) co_return std::move(attached).error();
  registered.PublicURL = "https://" + std::string(trimOneDot(cfg_.CustomDomain));
  co_return std::nullopt;
}

asio::awaitable<Result<Message>> Client::registerWithinLimit(ControlConnection& conn,
                                                             Reader& reader) {
  // One limit covers the write and the wait for the answer together. An empty outer value means
  // that time ran out; other failures arrive inside the inner Result.
  auto answer = co_await withinTimeLimit(registerTunnel(conn, reader), timings_.registerAnswer);
  if (answer) co_return std::move(*answer);
  co_return fail("no answer to register in time");
}

asio::awaitable<Error> Client::runOnce() {
  auto socket = co_await net::dialThrough(cfg_.Proxy, cfg_.ServerAddr, timings_.keepAlive,
                                          timings_.controlConnect);
  if (!socket) co_return std::move(socket).error();
  if (events_) events_->connected(cfg_.ServerAddr);
  auto conn = std::make_shared<ControlConnection>(std::move(*socket), budget_);
  // However the connection ends (its tunnel stopped included), it is closed: the tasks that
  // hold it (an exchange, a TCP pair's sender) must not keep it open.
  struct CloseAtEnd {
    ControlConnection& conn;
    ~CloseAtEnd() { conn.close(); }
  } closeAtEnd{*conn};
  Reader reader(conn->socket(), timings_.maxMessageBytes);

  auto answer = co_await registerWithinLimit(*conn, reader);
  if (!answer) co_return std::move(answer).error();
  MessageAges ages;  // of this connection's messages
  ages.note(MessageAges::Clock::now(), answer->CreatedAt);
  Message registered = std::move(*answer);
  const std::string serverAddress = publicAddress(registered);
  std::optional<Error> domainFailure = co_await attachCustomDomain(registered);
  const std::string address = publicAddress(registered);

  requestedTunnelID_ = registered.TunnelID;
  requestedPort_ = registered.ListenPort;
  if (kind_ == TunnelKind::TCP)
    tcp_.setPublicAddress(registered.PublicTCPHost, registered.ListenPort);
  const bool firstRegistration = !printedReady_;
  printedReady_ = true;
  // A later registration is told only when the address the user was given no longer
  // holds. When the custom domain could not be attached again, it may still lead here: only
  // a change of the server's own address counts then.
  const bool changed = !firstRegistration && (domainFailure ? serverAddress != shownServerAddress_
                                                            : address != shownAddress_);
  if (firstRegistration) {
    printReady(registered);
    if (domainFailure) {
      out_.print(
          fmt::format("  Custom domain setup failed: {}\n", displayText(domainFailure->text())));
    }
  } else if (changed) {
    out_.print(fmt::format("Tunnel address changed: {}\n", displayText(address)));
  }
  if (firstRegistration || changed) {
    shownAddress_ = address;
    shownServerAddress_ = serverAddress;
  }
  if (events_) {
    events_->registered({.proto = registered.Proto,
                         .tunnelID = registered.TunnelID,
                         .address = address,
                         .localAddr = cfg_.LocalAddr,
                         .first = firstRegistration,
                         .changed = changed,
                         .domainError = domainFailure ? std::string_view(domainFailure->text())
                                                      : std::string_view()});
  }

  UDPForwarder udp(ex_, cfg_.LocalAddr, sender(conn), timings_.udpIdle, timings_.maxUDPSessions,
                   out_, traffic_, events_, access_);
  Error why = co_await messageLoop(conn, reader, udp, ages);
  conn->close();
  co_await udp.close();
  co_return why;
}

asio::awaitable<Error> Client::messageLoop(std::shared_ptr<ControlConnection> conn, Reader& reader,
                                           UDPForwarder& udp, MessageAges& ages) {
  for (;;) {
    // A server that does not read our replies waits here, on TCP, not in our memory.
    co_await budget_->waitAtMost(timings_.maxPendingBytes);
    auto m = co_await reader.read();
    if (!m) co_return std::move(m).error();
    // Taken straight after the read, so that our own handling time does not count as the message's
    // delay. Messages of unknown type are noted as well, since they too can lower the baseline.
    const auto readAt = MessageAges::Clock::now();
    const Arrival arrival{readAt, ages.note(readAt, m->CreatedAt)};
    const std::optional<MessageType> type = protocol::parseMessageType(m->Type);
    if (!type) continue;  // a type we do not know is ignored
    switch (*type) {
      case MessageType::Error:
        // Ends this connection only: loop() prints the text and registers again after the delay.
        co_return Error(m->Error);
      case MessageType::HTTPRequest:
        // A tunnel answers only the traffic it was opened for: a request of another kind
        // never reaches the local port of the same number.
        if (kind_ != TunnelKind::HTTP) {
          const std::string refusal =
              fmt::format("this tunnel forwards {} traffic only", cfg_.Proto);
          if (events_) {
            events_->httpExchanged({.method = m->Method.empty() ? std::string_view("GET")
                                                                : std::string_view(m->Method),
                                    .url = m->URL,
                                    .error = refusal,
                                    .in = m->Body.size()});
          }
          queueControl(conn, forwardReply(std::move(m->RequestID), fail(refusal)));
        } else {
          // Measured before the message is moved away, and charged before the spawn so that the
          // next wait on the budget already counts it. The figure travels with the task because
          // handle() takes the body out, and measuring again would release too little.
          const std::size_t held = footprint(*m);
          budget_->charge(held);
          tasks_.spawn(handleHTTPRequest(conn, std::move(*m), held));
        }
        break;
      case MessageType::TCPOpen:
        if (kind_ != TunnelKind::TCP) {
          // This refusal awaits its write, so it runs as a task and does not hold up reading; the
          // HTTP refusal above is merely queued.
          tasks_.spawn(refuseTCPOpen(conn, std::move(*m)));
        } else {
          tasks_.spawn(handleTCPOpen(conn, std::move(*m), arrival));
        }
        break;
      case MessageType::UDPData:
        // Awaited in place, so datagrams are taken in arrival order and later messages wait
        // meanwhile. In a tunnel of another kind the datagram is dropped without an answer.
        if (kind_ == TunnelKind::UDP) co_await udp.handleData(std::move(*m));
        break;
      case MessageType::TunnelRenamed:
        // The next registration then asks for the new ID rather than the one first given.
        requestedTunnelID_ = m->TunnelID;
        out_.print(fmt::format("Tunnel ID changed: {}\n", displayText(m->TunnelID)));
        if (events_) events_->renamed(m->TunnelID);
        break;
      case MessageType::Register:
      case MessageType::Registered:
      case MessageType::HTTPResponse:
      case MessageType::TCPAttach:
      case MessageType::TCPReject:
        break;  // not the server's to send here; a second "registered" included, ignored
    }
  }
}

}  // namespace portwick::tunnel
