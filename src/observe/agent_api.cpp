/*
 * Builds JSON text by appending to one string, with no document tree in between. Two helpers write
 * a quoted key and its value, and the callers put the commas between them, so a field added or
 * removed must keep its comma. Both public functions only read the board and end their object with
 * a newline.
 */
#include "observe/agent_api.hpp"

#include <numeric>

#include "common/json_writer.hpp"
#include "observe/log_line.hpp"

namespace portwick::observe {

namespace {

// The name is written unescaped, so it must be a plain literal; only the value goes through the
// JSON writer.
void field(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  json::appendString(out, value);
}

// The value passes through a signed 64-bit integer, so it is exact up to 2^63 - 1.
void number(std::string& out, std::string_view name, std::uint64_t value) {
  out += '"';
  out += name;
  out += "\":";
  json::appendInt(out, static_cast<std::int64_t>(value));
}

}  // namespace

std::string tunnelsJSON(const TunnelBoard& board, tunnel::EventClock::time_point now) {
  std::string out = "{\"tunnels\":[";
  bool first = true;
  for (const TunnelView& t : board.tunnels()) {
    if (!first) out += ',';
    first = false;
    MetricsValues v;
    // A tunnel that does not run keeps the default values, and its metrics pointer is not
    // followed.
    if (t.running()) v = t.metrics->values(now, t.read ? t.read() : TunnelState{});
    const tunnel::Traffic& f = v.traffic;
    out += '{';
    field(out, "name", t.name);
    out += ',';
    field(out, "kind", t.kind);
    out += ',';
    field(out, "local", t.local);
    out += ',';
    field(out, "address", t.status->address());
    out += ',';
    field(out, "state", stateName(t.status->state()));
    out += ',';
    field(out, "since", timeText(t.status->since()));
    out += ',';
    field(out, "error", t.status->lastError());
    out += ",\"counters\":{";
    // The start value sets the type of the sum: a plain 0 would add up in int.
    number(out, "http_requests",
           std::accumulate(v.requests.begin(), v.requests.end(), std::uint64_t{0}));
    out += ',';
    number(out, "bytes_in", f.http.in + f.tcp.in + f.udp.in);
    out += ',';
    number(out, "bytes_out", f.http.out + f.tcp.out + f.udp.out);
    out += ',';
    number(out, "tcp_pairs_open", v.tcpOpen);
    out += ',';
    number(out, "udp_peers_open", v.udpOpen);
    out += ',';
    number(out, "reconnects", v.reconnects);
    out += "}}";
  }
  out += "]}\n";
  return out;
}

std::string readyJSON(const TunnelBoard& board) {
  std::string out =
      board.ready() ? "{\"ready\":true,\"waiting\":[" : "{\"ready\":false,\"waiting\":[";
  bool first = true;
  for (const TunnelView& t : board.tunnels()) {
    // With one tunnel up, one connecting and one not running, only the connecting one is listed.
    if (!t.running() || t.status->state() == TunnelStatus::State::Up) continue;
    if (!first) out += ',';
    first = false;
    json::appendString(out, t.name);
  }
  out += "]}\n";
  return out;
}

}  // namespace portwick::observe
