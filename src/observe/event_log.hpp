#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "observe/log_line.hpp"
#include "tunnel/events.hpp"

// The event log: one JSON object a line for each of the tunnel's events (PORTWICK_LOG).
namespace portwick::observe {

class LogOutput;

// Where PORTWICK_LOG sends the log.
struct LogTarget {
  std::string path;  // empty: standard error
};

// The target named by PORTWICK_LOG's value (or the tunnels file's `log`, `name`): none when
// unset or empty, standard error for "json", the file for "json:FILE". Anything else is
// refused, with a text that names where the value came from.
Result<std::optional<LogTarget>> logTarget(const char* value,
                                           std::string_view name = "PORTWICK_LOG");

// Writes each event of the tunnel named `tunnel` as a line through `write`. The lines'
// fields:
//   every line    time (RFC 3339, UTC, milliseconds), event, tunnel (the tunnel's name)
//   connect       server
//   register      proto, id (the tunnel's identity on the edge), address, local, first;
//                 domain_error when the custom domain failed
//   lost          error; ms (how long the tunnel was registered) when it was
//   reconnect     delay_ms, attempt (since the last registration)
//   renamed       id
//   http          method, path, status or error, ms, in, out
//   tcp_open      conn
//   tcp_attach    conn, ms (since the tcp_open)
//   tcp_reject    conn, error
//   tcp_end       conn, ms (since the attach), in, out
//   udp_open      conn
//   udp_end       conn, reason (idle, evicted, error, closed), ms, in, out, datagrams_in,
//                 datagrams_out
//   udp_error     error
//   refused       kind (http, tcp, udp), reason (auth, deny, not-allowed, unknown-address),
//                 address; an HTTP request's method, path and status (the answer it got),
//                 a TCP connection's or UDP peer's conn
// "in" counts bytes towards the local service, "out" towards the visitor. Every tcp_open
// is followed by its tcp_reject, or by tcp_attach and later tcp_end (a tcp_open on a tunnel
// of another kind shows as a tcp_reject alone). No header field, token or query (unless
// `keepQuery`) is ever written.
class EventLog final : public tunnel::EventObserver {
 public:
  using Write = std::function<void(std::string line)>;
  using Now = std::chrono::system_clock::time_point (*)();

  EventLog(std::string tunnel, Write write, bool keepQuery,
           Now now = std::chrono::system_clock::now);

  void connected(std::string_view server) override;
  void registered(const tunnel::Registration& r) override;
  void lost(std::string_view why) override;
  void reconnecting(std::chrono::milliseconds delay) override;
  void renamed(std::string_view tunnelID) override;
  void httpExchanged(const tunnel::HTTPExchange& e) override;
  void tcpOpened(std::string_view connID) override;
  void tcpAttached(std::string_view connID, tunnel::EventClock::duration took) override;
  void tcpRejected(std::string_view connID, std::string_view why) override;
  void tcpEnded(const tunnel::TCPPairEnd& e) override;
  void udpOpened(std::string_view connID) override;
  void udpEnded(const tunnel::UDPPeerEnd& e) override;
  void udpFailed(std::string_view why) override;
  void refused(const tunnel::Refusal& r) override;
  // The tunnel was stopped (a reload took it away or changed it).
  void stopped();

 private:
  // A line of `event`, its tunnel named.
  LogLine line(std::string_view event) const;

  std::string tunnel_;
  Write write_;
  bool keepQuery_;
  Now now_;
  std::optional<tunnel::EventClock::time_point> registeredAt_;
  std::uint64_t attempt_ = 0;
};

// The output of the event log on `ex`, opened: a file that cannot be is an error at once
// ("<source>: open PATH: ...", `source` saying where the target was named).
Result<std::shared_ptr<LogOutput>> openEventLog(boost::asio::any_io_executor ex,
                                                const LogTarget& target,
                                                std::string_view source = "PORTWICK_LOG");

// The event log of the tunnel named `tunnel`, its lines written to `out` as LogOutput does.
std::shared_ptr<EventLog> eventLogTo(std::shared_ptr<LogOutput> out, std::string tunnel,
                                     bool keepQuery);

}  // namespace portwick::observe
