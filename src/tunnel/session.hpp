#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_budget.hpp"
#include "common/result.hpp"
#include "common/tasks.hpp"
#include "http/client.hpp"
#include "platform/command_control.hpp"
#include "protocol/control_connection.hpp"
#include "protocol/message.hpp"
#include "protocol/message_io.hpp"
#include "protocol/tunnel_kind.hpp"
#include "tunnel/config.hpp"
#include "tunnel/events.hpp"
#include "tunnel/http_forward.hpp"
#include "tunnel/message_age.hpp"
#include "tunnel/send.hpp"
#include "tunnel/status_output.hpp"
#include "tunnel/tcp_forward.hpp"
#include "tunnel/udp_forward.hpp"
#include "tunnel/visitor_access.hpp"

namespace portwick::tunnel {

// Asks the web API to attach a custom domain to a registered tunnel: (the session's HTTP
// client, web URL, token, tunnel identity, domain). Supplied by the caller, so the tunnel
// does not depend on the account code.
using AttachDomain = std::function<boost::asio::awaitable<Result<void>>(
    http::Client& web, std::string webURL, std::string token, std::string tunnelID,
    std::string domain)>;

class Client;

// Writes `reg` (a `register`) on `conn` and reads the answer: the `registered` message, or
// why not: the server's `error` text, "unexpected register response: <type>", or the
// write's or the read's failure. No time limit of its own.
boost::asio::awaitable<Result<protocol::Message>> exchangeRegister(
    protocol::ControlConnection& conn,
    protocol::MessageReader<boost::asio::ip::tcp::socket>& reader, const protocol::Message& reg);

// Sets up what runs beside the tunnel on its event loop (the local inspector, the event log,
// the metrics) once the tunnel's Client exists and before it connects. What it returns is
// kept as long as the event loop; a failure ends Run with that error.
using Companion =
    std::function<Result<std::shared_ptr<void>>(boost::asio::any_io_executor ex, Client& client)>;

// Runs the tunnel for the life of the process: returns only when the configuration is
// refused (see checkConfig) or one of `companions` (started in order) fails. With a
// `control`, the tunnel is ready once its companions have started, and a stop that it
// asks for ends the tunnel at once (nullopt: no error).
std::optional<Error> Run(const Config& cfg, AttachDomain attachDomain = {},
                         std::vector<Companion> companions = {},
                         platform::CommandControl* control = nullptr);

// The tunnel of one process: its configuration and the identity carried from one control
// connection to the next. Everything runs on one executor, so no member needs a lock.
// (Not to be confused with http::Client, the HTTP client that this session, like the rest
// of the program, makes its web requests with.)
class Client {
 public:
  // `web` is the HTTP client of `ex`'s io_context, shared with the caller's other
  // requests; without one the Client makes its own.
  Client(boost::asio::any_io_executor ex, Config cfg, Timings timings = {}, std::FILE* out = stdout,
         AttachDomain attachDomain = {}, http::Client* web = nullptr);
  // One tunnel among several: its status lines join `shared`, each led by `prefix`.
  Client(boost::asio::any_io_executor ex, Config cfg, Timings timings, StatusOutput& shared,
         std::string prefix, AttachDomain attachDomain = {}, http::Client* web = nullptr);

  // Control connection after control connection, for ever, `Timings::reconnectDelay` apart.
  // Cancelled, it ends at once and quietly, its control connection closed; the tasks it
  // started (HTTP exchanges, TCP pairs) run on.
  boost::asio::awaitable<Error> loop();
  // One control connection from connect to close; always ends with the reason it ended.
  boost::asio::awaitable<Error> runOnce();
  // Writes `m` on `conn`; the outcome is dropped (a failed connection keeps its failure).
  boost::asio::awaitable<void> sendControl(std::shared_ptr<protocol::ControlConnection> conn,
                                           protocol::Message m);
  // Queues `m` on `conn` and returns at once (the queue writes in order, and a failed
  // connection drops it).
  void queueControl(const std::shared_ptr<protocol::ControlConnection>& conn,
                    protocol::WireMessage m);
  // Prints the ready banner for a `registered` answer.
  void printReady(const protocol::Message& registered);

  // Entry points for the server's requests, each run as a task of its own. An
  // http_request's exchange is handed to the HTTP forwarder; its `held` bytes, charged to
  // the budget by the caller, are released once the exchange is over, and the reply is
  // written on `conn`.
  boost::asio::awaitable<void> handleHTTPRequest(std::shared_ptr<protocol::ControlConnection> conn,
                                                 protocol::Message m, std::size_t held);
  boost::asio::awaitable<void> handleTCPOpen(std::shared_ptr<protocol::ControlConnection> conn,
                                             protocol::Message m, Arrival arrival);
  // Answers a tcp_open on a tunnel of another kind with a tcp_reject.
  boost::asio::awaitable<void> refuseTCPOpen(std::shared_ptr<protocol::ControlConnection> conn,
                                             protocol::Message m);

  // Shows every forwarded HTTP exchange to `observer` (the local inspector).
  void observeExchanges(std::shared_ptr<ExchangeObserver> observer) {
    http_.observe(std::move(observer));
  }
  // Reports the tunnel's events to `observer` from now on, after those added before it.
  // UDP peers are reported from the next control connection on.
  void observeEvents(std::shared_ptr<EventObserver> observer);

  const Config& config() const { return cfg_; }
  const Timings& timings() const { return timings_; }
  // What has been forwarded since the start.
  const Traffic& traffic() const { return *traffic_; }
  const std::string& requestedTunnelID() const { return requestedTunnelID_; }
  // The public address the terminal last showed (the banner's, or a later "Tunnel address
  // changed" line's), as the server sent it; empty before the first registration.
  const std::string& shownAddress() const { return shownAddress_; }
  std::int64_t requestedPort() const { return requestedPort_; }
  // Handler tasks (HTTP exchanges, TCP connections) still running, of every connection.
  std::size_t runningTasks() const { return tasks_.size(); }
  // Calls `f` (posted) once no handler task runs: a stopped tunnel's pairs have ended.
  void whenIdle(std::function<void()> f) { tasks_.whenEmpty(std::move(f)); }
  // Bytes held for the server: replies waiting to be written, requests being worked on,
  // response bodies being received.
  std::size_t heldBytes() const { return budget_->used(); }
  // Waits until every status line printed so far has been written (for tests).
  bool flushOutput() { return out_.flush(); }

 private:
  using Reader = protocol::MessageReader<boost::asio::ip::tcp::socket>;

  Client(boost::asio::any_io_executor ex, Config cfg, Timings timings, std::FILE* out,
         StatusOutput* shared, std::string prefix, AttachDomain attachDomain, http::Client* web);

  // runOnce with escaping exceptions turned into the reason the connection ended.
  boost::asio::awaitable<Error> guardedRunOnce();
  // Writes `register` and reads the answer within Timings::registerAnswer.
  boost::asio::awaitable<Result<protocol::Message>> registerWithinLimit(
      protocol::ControlConnection& conn, Reader& reader);
  // Writes `register` and reads the answer: the `registered` message, or why not.
  boost::asio::awaitable<Result<protocol::Message>> registerTunnel(
      protocol::ControlConnection& conn, Reader& reader);
  // Attaches the custom domain, if any; the failure to show under the banner.
  boost::asio::awaitable<std::optional<Error>> attachCustomDomain(protocol::Message& registered);
  // Reads and dispatches the server's messages until the connection ends; `ages` has seen
  // the register answer.
  boost::asio::awaitable<Error> messageLoop(std::shared_ptr<protocol::ControlConnection> conn,
                                            Reader& reader, UDPForwarder& udp, MessageAges& ages);
  // The send function for work that arrived on `conn`.
  SendFunc sender(std::shared_ptr<protocol::ControlConnection> conn);

  boost::asio::any_io_executor ex_;
  Config cfg_;
  // cfg_.Proto's kind; nothing when it names none (a configuration that Run refuses).
  std::optional<protocol::TunnelKind> kind_;
  Timings timings_;
  StatusOutput out_;
  AttachDomain attachDomain_;
  std::unique_ptr<http::Client> ownWeb_;
  http::Client& web_;  // the caller's or ownWeb_
  // Bytes held for the server, across connections (handlers outlive theirs); response
  // bodies being received count here too.
  std::shared_ptr<ByteBudget> budget_;
  std::shared_ptr<Traffic> traffic_;
  std::shared_ptr<EventFanOut> events_;  // none until someone listens
  HTTPForwarder http_;
  TCPForwarder tcp_;
  std::shared_ptr<VisitorAccess> access_;  // none when the tunnel lets everyone in
  std::string requestedTunnelID_;
  std::int64_t requestedPort_ = 0;
  bool printedReady_ = false;
  // The address last shown, and the server's own address at that registration (before a
  // custom domain took its place).
  std::string shownAddress_;
  std::string shownServerAddress_;
  // Handler tasks outlive the connection they came on, so the Client owns them.
  TaskGroup tasks_;
};

}  // namespace portwick::tunnel
