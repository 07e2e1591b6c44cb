#include "tunnel/session.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"
#include "net/dial.hpp"
#include "protocol/message_types.hpp"
#include "tunnel/banner.hpp"

namespace portwick::tunnel {

namespace asio = boost::asio;
using protocol::ControlConnection;
using protocol::Message;
namespace msg = protocol::msg;

std::optional<Error> Run(const Config& cfg, AttachDomain attachDomain) {
  if (auto refused = checkConfig(cfg)) return refused;
  asio::io_context io(1);
  Client client(io.get_executor(), cfg, Timings{}, stdout, std::move(attachDomain));
  spawnTask(io.get_executor(), [&client]() -> asio::awaitable<void> { co_await client.loop(); });
  io.run();
  return std::nullopt;  // not reached: the loop never ends
}

Client::Client(asio::any_io_executor ex, Config cfg, Timings timings, std::FILE* out,
               AttachDomain attachDomain)
    : ex_(std::move(ex)),
      cfg_(std::move(cfg)),
      timings_(timings),
      out_(out),
      attachDomain_(std::move(attachDomain)),
      http_(cfg_.LocalAddr, timings_),
      tcp_(cfg_, timings_, out_),
      tasks_(ex_) {}

void Client::printReady(const Message& registered) { out_.print(readyBanner(registered, cfg_)); }

asio::awaitable<Error> Client::loop() {
  asio::steady_timer timer(ex_);
  for (;;) {
    Error why = co_await runOnce();
    out_.print(fmt::format("control connection lost: {}\n", why));
    timer.expires_after(timings_.reconnectDelay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Client::sendControl(std::shared_ptr<ControlConnection> conn, Message m) {
  (void)co_await conn->write(m);
}

SendFunc Client::sender(std::shared_ptr<ControlConnection> conn) {
  return [this, conn = std::move(conn)](Message m) { return sendControl(conn, std::move(m)); };
}

asio::awaitable<void> Client::handleHTTPRequest(std::shared_ptr<ControlConnection> conn,
                                                Message m) {
  co_await http_.handle(std::move(m), sender(std::move(conn)));
}

asio::awaitable<void> Client::handleTCPOpen(std::shared_ptr<ControlConnection> conn, Message m) {
  co_await tcp_.handle(std::move(m), sender(std::move(conn)));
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
  if (auto written = co_await conn.write(reg); !written) co_return fail(std::move(written).error());

  auto answer = co_await reader.read();
  if (!answer) co_return answer;
  if (answer->Type == msg::kError) co_return fail(answer->Error);
  if (answer->Type != msg::kRegistered) {
    co_return fail(fmt::format("unexpected register response: {}", answer->Type));
  }
  co_return answer;
}

asio::awaitable<std::optional<Error>> Client::attachCustomDomain(Message& registered) {
  if (cfg_.Proto != "http" || cfg_.CustomDomain.empty()) co_return std::nullopt;
  if (!attachDomain_) co_return Error("custom domains are not supported by this build");
  auto attached =
      co_await attachDomain_(cfg_.WebURL, cfg_.Token, registered.TunnelID, cfg_.CustomDomain);
  if (!attached) co_return std::move(attached).error();
  registered.PublicURL = "https://" + std::string(trimOneDot(cfg_.CustomDomain));
  co_return std::nullopt;
}

asio::awaitable<Error> Client::runOnce() {
  auto socket = co_await net::dialTCP(cfg_.ServerAddr, timings_.keepAlive);
  if (!socket) co_return std::move(socket).error();
  auto conn = std::make_shared<ControlConnection>(std::move(*socket));
  Reader reader(conn->socket());

  auto answer = co_await registerTunnel(*conn, reader);
  if (!answer) {
    conn->close();
    co_return std::move(answer).error();
  }
  Message registered = std::move(*answer);
  std::optional<Error> domainFailure = co_await attachCustomDomain(registered);

  requestedTunnelID_ = registered.TunnelID;
  requestedPort_ = registered.ListenPort;
  const bool firstRegistration = !printedReady_;
  printedReady_ = true;
  if (firstRegistration) {
    printReady(registered);
    if (domainFailure) {
      out_.print(fmt::format("  Custom domain setup failed: {}\n", *domainFailure));
    }
  }

  UDPForwarder udp(ex_, cfg_.LocalAddr, sender(conn), timings_.udpIdle, out_);
  Error why = co_await messageLoop(conn, reader, udp);
  conn->close();
  co_await udp.Close();
  co_return why;
}

asio::awaitable<Error> Client::messageLoop(std::shared_ptr<ControlConnection> conn, Reader& reader,
                                           UDPForwarder& udp) {
  for (;;) {
    auto m = co_await reader.read();
    if (!m) co_return std::move(m).error();
    const std::string& type = m->Type;
    if (type == msg::kError) co_return Error(m->Error);
    if (type == msg::kHTTPRequest) {
      tasks_.spawn(handleHTTPRequest(conn, std::move(*m)));
    } else if (type == msg::kTCPOpen) {
      tasks_.spawn(handleTCPOpen(conn, std::move(*m)));
    } else if (type == msg::kUDPData) {
      co_await udp.handleData(std::move(*m));
    } else if (type == msg::kTunnelRenamed) {
      requestedTunnelID_ = m->TunnelID;
      out_.print(fmt::format("Tunnel ID changed: {}\n", m->TunnelID));
    }
    // Anything else, a second "registered" included, is ignored.
  }
}

}  // namespace portwick::tunnel
