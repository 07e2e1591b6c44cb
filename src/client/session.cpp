/*
 * Keeps one tunnel registered with the control server and reconnects whenever the connection ends.
 * Each round dials, registers, attaches a custom domain if one is set, then reads server messages
 * until an error. The tunnel ID and port from the last registration are kept in the client and
 * requested again in the next round, so the tunnel can keep its identity. HTTP and TCP requests
 * run as separate tasks, while UDP data is handled inside the read loop.
 */
#include "client/session.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/banner.hpp"
#include "client/custom_domain.hpp"
#include "client/net.hpp"
#include "client/udp_forward.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"

namespace portwick::client {

namespace asio = boost::asio;
using protocol::Message;
using Socket = asio::ip::tcp::socket;

// The protocol is checked before the token, so a configuration with both wrong reports the
// protocol.
std::optional<Error> checkConfig(const Config& cfg) {
  if (cfg.Proto != "http" && cfg.Proto != "tcp" && cfg.Proto != "udp") {
    return Error(fmt::format("unsupported proto: {}", cfg.Proto));
  }
  if (cfg.Token.empty()) return Error("token is required");
  return std::nullopt;
}

std::optional<Error> Run(const Config& cfg) {
  if (auto refused = checkConfig(cfg)) return refused;
  asio::io_context io(1);
  Client client(io.get_executor(), cfg);
  spawnTask(io.get_executor(), [&client]() -> asio::awaitable<void> { co_await client.loop(); });
  io.run();
  return std::nullopt;  // not reached: the loop never ends
}

Client::Client(asio::any_io_executor ex, Config cfg, Timings timings, std::FILE* out)
    : ex_(std::move(ex)), cfg_(std::move(cfg)), timings_(timings), out_(out) {}

// Flushed each time, so that the text appears at once even when the output is a pipe or a file.
void Client::print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void Client::printReady(const Message& registered) { print(readyBanner(registered, cfg_)); }

// Every ending is treated alike: a refused registration, such as one for a bad token, is printed
// and tried again after the delay, just like a lost connection.
asio::awaitable<Error> Client::loop() {
  asio::steady_timer timer(ex_);
  for (;;) {
    Error why = co_await runOnce();
    print(fmt::format("control connection lost: {}\n", why));
    timer.expires_after(timings_.reconnectDelay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Both parameters are taken by value, so the connection and the message live in this coroutine
// until the write ends, whatever the caller does.
asio::awaitable<void> Client::sendControl(std::shared_ptr<ControlConnection> conn, Message m) {
  (void)co_await conn->write(m);
}

// The first message after `register` must be its answer; any other type fails the registration.
// The references must stay valid across the waits, which holds because runOnce owns both objects
// and awaits this call.
asio::awaitable<Result<Message>> Client::registerTunnel(ControlConnection& conn,
                                                        protocol::MessageReader<Socket>& reader) {
  Message reg;
  reg.Type = "register";
  reg.Token = cfg_.Token;
  reg.Proto = cfg_.Proto;
  reg.LocalAddr = cfg_.LocalAddr;
  reg.AppProfile = cfg_.AppProfile;
  // Empty, with port 0, on the first connection; later the values the server last gave.
  reg.RequestedTunnelID = requestedTunnelID_;
  reg.RequestedPort = requestedPort_;
  if (auto written = co_await conn.write(reg); !written) co_return fail(std::move(written).error());

  auto answer = co_await reader.read();
  if (!answer) co_return answer;
  if (answer->Type == "error") co_return fail(answer->Error);
  if (answer->Type != "registered") {
    co_return fail(fmt::format("unexpected register response: {}", answer->Type));
  }
  co_return answer;
}

asio::awaitable<Error> Client::runOnce() {
  auto socket = co_await dialTCP(cfg_.ServerAddr, timings_.keepAlive);
  if (!socket) co_return std::move(socket).error();
  auto conn = std::make_shared<ControlConnection>(std::move(*socket));
  protocol::MessageReader<Socket> reader(conn->socket());

  auto answer = co_await registerTunnel(*conn, reader);
  if (!answer) {
    conn->close();
    co_return std::move(answer).error();
  }
  Message registered = std::move(*answer);
  std::optional<Error> domainFailure;
  // A failure here does not end the session: the tunnel goes on under the public URL that the
  // server gave.
  if (cfg_.Proto == "http" && !cfg_.CustomDomain.empty()) {
    auto attached = co_await ConfigureCustomDomain(cfg_.WebURL, cfg_.Token, registered.TunnelID,
                                                   cfg_.CustomDomain);
    if (attached) {
      registered.PublicURL = "https://" + std::string(trimOneDot(cfg_.CustomDomain));
    } else {
      domainFailure = std::move(attached).error();
    }
  }

  // Saved for the next `register`: if the server assigned port 25570, the next connection asks for
  // 25570.
  requestedTunnelID_ = registered.TunnelID;
  requestedPort_ = registered.ListenPort;
  // The banner, and a domain failure with it, is printed for the first registration only;
  // reconnections do not repeat it.
  const bool firstRegistration = !printedReady_;
  printedReady_ = true;
  if (firstRegistration) {
    printReady(registered);
    if (domainFailure) print(fmt::format("  Custom domain setup failed: {}\n", *domainFailure));
  }

  // Made anew for each connection, because its replies go out on this `conn`. The callback shares
  // ownership, so the connection object exists for as long as the callback does.
  UdpForwarder udp(
      ex_, cfg_.LocalAddr, [this, conn](Message m) { return sendControl(conn, std::move(m)); },
      timings_.udpIdle);
  Error why = co_await messageLoop(conn, reader, udp);
  // The connection is closed first, and the forwarder's closing is awaited because `udp` is a
  // local that is destroyed on return.
  conn->close();
  co_await udp.Close();
  co_return why;
}

// Returns only on a read error or an "error" message from the server, and that becomes the reason
// for the reconnect.
template <class Reader, class Udp>
asio::awaitable<Error> Client::messageLoop(std::shared_ptr<ControlConnection> conn, Reader& reader,
                                           Udp& udp) {
  for (;;) {
    auto m = co_await reader.read();
    if (!m) co_return std::move(m).error();
    // Refers into `m`, which the branches below move from, so it must not be read after a branch
    // has run.
    const std::string& type = m->Type;
    if (type == "error") co_return Error(m->Error);
    if (type == "http_request") {
      // Started as a task so that a slow request does not hold up the reading of later messages.
      spawnTask(ex_, handleHTTPRequest(conn, std::move(*m)));
    } else if (type == "tcp_open") {
      spawnTask(ex_, handleTCPOpen(conn, std::move(*m)));
    } else if (type == "udp_data") {
      // Awaited, unlike the two above: datagrams are handled in the order they arrive, and the
      // next message is read only afterwards.
      co_await udp.handleData(std::move(*m));
    } else if (type == "tunnel_renamed") {
      // The next registration must ask for the new ID; the requested port stays as it was.
      requestedTunnelID_ = m->TunnelID;
      print(fmt::format("Tunnel ID changed: {}\n", m->TunnelID));
    }
    // Anything else, a second "registered" included, is ignored.
  }
}

}  // namespace portwick::client
