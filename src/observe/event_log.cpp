#include "observe/event_log.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "observe/log_line.hpp"
#include "observe/log_output.hpp"

namespace portwick::observe {

namespace {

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

Result<std::optional<LogTarget>> logTarget(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<LogTarget>();
  const std::string_view v(value);
  if (v == "json") return std::optional<LogTarget>(LogTarget{});
  if (v.starts_with("json:") && v.size() > 5) {
    return std::optional<LogTarget>(LogTarget{std::string(v.substr(5))});
  }
  return fail(fmt::format("PORTWICK_LOG is {}: use json (standard error) or json:FILE", quote(v)));
}

EventLog::EventLog(Write write, bool keepQuery, Now now)
    : write_(std::move(write)), keepQuery_(keepQuery), now_(now) {}

void EventLog::connected(std::string_view server) {
  write_(LogLine(now_(), "connect").text("server", server).finish());
}

void EventLog::registered(const tunnel::Registration& r) {
  registeredAt_ = tunnel::EventClock::now();
  attempt_ = 0;
  LogLine line(now_(), "register");
  line.text("proto", r.proto)
      .text("tunnel", r.tunnelID)
      .text("address", r.address)
      .text("local", r.localAddr)
      .flag("first", r.first);
  if (r.changed) line.flag("changed", true);
  if (!r.domainError.empty()) line.text("domain_error", r.domainError);
  write_(line.finish());
}

void EventLog::lost(std::string_view why) {
  LogLine line(now_(), "lost");
  line.text("error", why);
  if (registeredAt_) line.millis("ms", tunnel::EventClock::now() - *registeredAt_);
  registeredAt_.reset();
  write_(line.finish());
}

void EventLog::reconnecting(std::chrono::milliseconds delay) {
  write_(LogLine(now_(), "reconnect")
             .number("delay_ms", static_cast<std::uint64_t>(delay.count()))
             .number("attempt", ++attempt_)
             .finish());
}

void EventLog::renamed(std::string_view tunnelID) {
  write_(LogLine(now_(), "renamed").text("tunnel", tunnelID).finish());
}

void EventLog::httpExchanged(const tunnel::HTTPExchange& e) {
  LogLine line(now_(), "http");
  line.text("method", e.method).text("path", logPath(e.url, keepQuery_));
  if (e.status != 0) {
    line.number("status", static_cast<std::uint64_t>(e.status));
  } else {
    line.text("error", e.error);
  }
  line.millis("ms", e.took).number("in", e.in).number("out", e.out);
  write_(line.finish());
}

void EventLog::tcpOpened(std::string_view connID) {
  write_(LogLine(now_(), "tcp_open").text("conn", connID).finish());
}

void EventLog::tcpAttached(std::string_view connID, tunnel::EventClock::duration took) {
  write_(LogLine(now_(), "tcp_attach").text("conn", connID).millis("ms", took).finish());
}

void EventLog::tcpRejected(std::string_view connID, std::string_view why) {
  write_(LogLine(now_(), "tcp_reject").text("conn", connID).text("error", why).finish());
}

void EventLog::tcpEnded(const tunnel::TCPPairEnd& e) {
  write_(LogLine(now_(), "tcp_end")
             .text("conn", e.connID)
             .millis("ms", e.took)
             .number("in", e.in)
             .number("out", e.out)
             .finish());
}

void EventLog::udpOpened(std::string_view connID) {
  write_(LogLine(now_(), "udp_open").text("conn", connID).finish());
}

void EventLog::udpEnded(const tunnel::UDPPeerEnd& e) {
  write_(LogLine(now_(), "udp_end")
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
  write_(LogLine(now_(), "udp_error").text("error", why).finish());
}

Result<std::shared_ptr<EventLog>> startEventLog(boost::asio::any_io_executor ex,
                                                const LogTarget& target, bool keepQuery) {
  auto out = LogOutput::open(std::move(ex), target.path);
  if (!out) return fail(Error::wrap("PORTWICK_LOG", std::move(out).error()));
  return std::make_shared<EventLog>([out = std::move(*out)](std::string line) { out->write(line); },
                                    keepQuery);
}

}  // namespace portwick::observe
