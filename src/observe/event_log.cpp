/*
 * Turns tunnel events into JSON lines: a handler starts a line with the common fields, appends its
 * own and hands the finished text to the write function given at construction. Most handlers keep
 * nothing between calls; registration, loss and reconnection share a start time and an attempt
 * counter. Nothing here locks that state, so calls on one log must not overlap. The free functions
 * at either end parse the setting, open the output and tie a log to it.
 */
#include "observe/event_log.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "observe/log_line.hpp"
#include "observe/log_output.hpp"

namespace portwick::observe {

namespace {

// There is no default case, so a compiler can warn when an enumerator is added. Closed leaves the
// switch for the last return, which also gives a value outside the enum a name.
std::string_view reasonName(tunnel::UDPEndReason r) {
  switch (r) {
    case tunnel::UDPEndReason::Idle:
      return "idle";
    case tunnel::UDPEndReason::Evicted:
      return "evicted";
    case tunnel::UDPEndReason::Failed:
      return "error";
    case tunnel::UDPEndReason::Closed:
      break;
  }
  return "closed";
}

}  // namespace

Result<std::optional<LogTarget>> logTarget(const char* value, std::string_view name) {
  // Null is tested first because a string_view cannot be built from it.
  if (value == nullptr || *value == '\0') return std::optional<LogTarget>();
  const std::string_view v(value);
  if (v == "json") return std::optional<LogTarget>(LogTarget{});
  // The prefix is five characters long, so "json:a.log" gives the path "a.log", while a bare
  // "json:" names no file and falls through to the error.
  if (v.starts_with("json:") && v.size() > 5) {
    return std::optional<LogTarget>(LogTarget{std::string(v.substr(5))});
  }
  return fail(fmt::format("{} is {}: use json (standard error) or json:FILE", name, quote(v)));
}

EventLog::EventLog(std::string tunnel, Write write, bool keepQuery, Now now)
    : tunnel_(std::move(tunnel)), write_(std::move(write)), keepQuery_(keepQuery), now_(now) {}

// Timestamps come from the injected clock; durations are measured with EventClock, so replacing
// the former leaves them alone.
LogLine EventLog::line(std::string_view event) const {
  LogLine l(now_(), event);
  l.text("tunnel", tunnel_);
  return l;
}

void EventLog::connected(std::string_view server) {
  write_(line("connect").text("server", server).finish());
}

void EventLog::registered(const tunnel::Registration& r) {
  // The span that the loss reports starts here, not at the connect event.
  registeredAt_ = tunnel::EventClock::now();
  attempt_ = 0;
  LogLine line = this->line("register");
  line.text("proto", r.proto)
      .text("id", r.tunnelID)
      .text("address", r.address)
      .text("local", r.localAddr)
      .flag("first", r.first);
  // Written only when true, unlike "first", which is on every register line.
  if (r.changed) line.flag("changed", true);
  if (!r.domainError.empty()) line.text("domain_error", r.domainError);
  write_(line.finish());
}

void EventLog::lost(std::string_view why) {
  LogLine line = this->line("lost");
  line.text("error", why);
  // Present only if a registration came before. After a register and a loss 90 seconds later the
  // span is 90 seconds; a second loss with no register between them has no "ms".
  if (registeredAt_) line.millis("ms", tunnel::EventClock::now() - *registeredAt_);
  // Without this, a later failed attempt would report time since a registration that had already
  // ended.
  registeredAt_.reset();
  write_(line.finish());
}

// The counter is raised before it is written: three tries in a row log 1, 2 and 3, and after the
// next registration the count starts at 1 again.
void EventLog::reconnecting(std::chrono::milliseconds delay) {
  write_(line("reconnect")
             .number("delay_ms", static_cast<std::uint64_t>(delay.count()))
             .number("attempt", ++attempt_)
             .finish());
}

void EventLog::renamed(std::string_view tunnelID) {
  write_(line("renamed").text("id", tunnelID).finish());
}

void EventLog::httpExchanged(const tunnel::HTTPExchange& e) {
  LogLine line = this->line("http");
  line.text("method", e.method).text("path", logPath(e.url, keepQuery_));
  // Status 0 stands for an exchange without an answer, so a line carries either a status or an
  // error, not both.
  if (e.status != 0) {
    line.number("status", static_cast<std::uint64_t>(e.status));
  } else {
    line.text("error", e.error);
  }
  line.millis("ms", e.took).number("in", e.in).number("out", e.out);
  write_(line.finish());
}

void EventLog::tcpOpened(std::string_view connID) {
  write_(line("tcp_open").text("conn", connID).finish());
}

void EventLog::tcpAttached(std::string_view connID, tunnel::EventClock::duration took) {
  write_(line("tcp_attach").text("conn", connID).millis("ms", took).finish());
}

void EventLog::tcpRejected(std::string_view connID, std::string_view why) {
  write_(line("tcp_reject").text("conn", connID).text("error", why).finish());
}

void EventLog::tcpEnded(const tunnel::TCPPairEnd& e) {
  write_(line("tcp_end")
             .text("conn", e.connID)
             .millis("ms", e.took)
             .number("in", e.in)
             .number("out", e.out)
             .finish());
}

void EventLog::udpOpened(std::string_view connID) {
  write_(line("udp_open").text("conn", connID).finish());
}

void EventLog::udpEnded(const tunnel::UDPPeerEnd& e) {
  write_(line("udp_end")
             .text("conn", e.connID)
             .text("reason", reasonName(e.reason))
             .millis("ms", e.took)
             .number("in", e.bytesIn)
             .number("out", e.bytesOut)
             .number("datagrams_in", e.datagramsIn)
             .number("datagrams_out", e.datagramsOut)
             .finish());
}

void EventLog::udpFailed(std::string_view why) {
  write_(line("udp_error").text("error", why).finish());
}

void EventLog::refused(const tunnel::Refusal& r) {
  LogLine line = this->line("refused");
  line.text("kind", tunnel::refusedKindName(r.kind))
      .text("reason", tunnel::refusalReasonName(r.reason))
      .text("address", r.address);
  // The request's URL goes through logPath here as well, so the keepQuery setting covers refused
  // requests too; any new line that holds a URL needs the same step.
  if (r.kind == tunnel::RefusedKind::HTTP) {
    line.text("method", r.method)
        .text("path", logPath(r.url, keepQuery_))
        .number("status", static_cast<std::uint64_t>(r.status));
  } else {
    line.text("conn", r.connID);
  }
  write_(line.finish());
}

void EventLog::stopped() { write_(line("stop").finish()); }

Result<std::shared_ptr<LogOutput>> openEventLog(boost::asio::any_io_executor ex,
                                                const LogTarget& target, std::string_view source) {
  auto out = LogOutput::open(std::move(ex), target.path);
  if (!out) return fail(Error::wrap(std::string(source), std::move(out).error()));
  return std::move(*out);
}

std::shared_ptr<EventLog> eventLogTo(std::shared_ptr<LogOutput> out, std::string tunnel,
                                     bool keepQuery) {
  // The callback owns a share of the output, which therefore lives at least as long as each log
  // that writes to it.
  return std::make_shared<EventLog>(
      std::move(tunnel), [out = std::move(out)](const std::string& line) { out->write(line); },
      keepQuery);
}

}  // namespace portwick::observe
