#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "protocol/message.hpp"
#include "tunnel/config.hpp"
#include "tunnel/events.hpp"
#include "tunnel/message_age.hpp"
#include "tunnel/send.hpp"
#include "tunnel/status_output.hpp"
#include "tunnel/visitor_access.hpp"

namespace portwick::tunnel {

// Joins each public TCP connection that the server announces to a fresh connection to the
// local service, over a data connection of its own. A joined pair depends on nothing but
// its two connections: it outlives the control connection that announced it.
class TCPForwarder {
 public:
  // `cfg` gives LocalAddr, ServerAddr, Proxy, Token and ProxyProtocol; `out` takes the
  // rejection lines; the bytes of every pair count in `traffic` (its own when none).
  TCPForwarder(const Config& cfg, Timings timings, StatusOutput& out,
               std::shared_ptr<Traffic> traffic = nullptr);

  // Reports every connection from now on to `events` (none: nullptr).
  void observeEvents(std::shared_ptr<EventObserver> events) { events_ = std::move(events); }
  // Lets in only the visitors whose address `access` admits (none: every visitor); a
  // refused one gets a tcp_reject without any connect, and no line on the terminal.
  void guard(std::shared_ptr<VisitorAccess> access) { access_ = std::move(access); }
  // The tunnel's public address as the server last registered it: where the PROXY
  // protocol header says the visitor connected to.
  void setPublicAddress(std::string_view host, std::int64_t port);

  // Handles one tcp_open that arrived as `arrival` says: connects to the local service
  // (within Timings::localConnect) and to the server (through the proxy, if any, within
  // Timings::controlConnect), attaches, writes the PROXY protocol header (when the tunnel
  // speaks it) with the first bytes, then pumps bytes between
  // the two connections until the server's side ends (after a half-close, until the local
  // service's side ends too, within Timings::halfClosedPair). Any failure before the
  // pumping is reported with rejectTCP through `send`; so is a tcp_open older than
  // Timings::attachAnswer when the handling starts, without any connect.
  boost::asio::awaitable<void> handle(protocol::Message open, SendFunc send, Arrival arrival);

  // Reports one refused connection: the line "tcp connection rejected: <cause>", then a
  // tcp_reject with `connID` and the cause's text ("unknown tcp reject" without a cause).
  boost::asio::awaitable<void> rejectTCP(const SendFunc& send, std::string connID,
                                         std::optional<Error> cause);

 private:
  struct Pair;
  struct Attached;
  struct Watch;

  // Connects, attaches and starts the pair; null when the connection was rejected.
  boost::asio::awaitable<std::shared_ptr<Pair>> start(std::string connID, std::string remote,
                                                      SendFunc send, Arrival arrival);
  // Runs a started pair until the download direction ends, then closes both connections;
  // when it ended because the visitor finished sending, the local service's answer first
  // runs to its end, within `halfClosedLimit`.
  static boost::asio::awaitable<void> runPair(boost::asio::awaitable<std::shared_ptr<Pair>> started,
                                              std::chrono::milliseconds halfClosedLimit);
  // Both connections and the attach handshake; nothing when the connection was rejected.
  boost::asio::awaitable<std::optional<Attached>> attach(const std::string& connID,
                                                         const SendFunc& send);
  // Writes `header` (the PROXY protocol's, or nothing) and the bytes that came with the
  // attach reply to the local service in one write, starts the upload direction and drops
  // the reply's line feed; false when the pair cannot go on.
  static boost::asio::awaitable<bool> begin(std::shared_ptr<Pair> pair, std::string early,
                                            std::string header);
  // Sends the tcp_reject of `connID` for `cause` (its text, or "unknown tcp reject").
  boost::asio::awaitable<void> sendReject(const SendFunc& send, std::string connID,
                                          const Error& cause);

  std::string localAddr_;
  std::string serverAddr_;
  std::optional<net::Proxy> proxy_;
  std::string token_;
  Timings timings_;
  StatusOutput& out_;
  std::shared_ptr<Traffic> traffic_;
  std::shared_ptr<EventObserver> events_;
  std::shared_ptr<VisitorAccess> access_;
  int proxyProtocol_ = 0;
  std::optional<boost::asio::ip::tcp::endpoint> publicEndpoint_;
};

}  // namespace portwick::tunnel
