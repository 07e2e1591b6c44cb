/*
 * Turns a list of tunnel views into an HTML page for people and a JSON document for programs. Both
 * renderers only read the views and build strings; the page takes the current time as a parameter,
 * so its output depends on its arguments alone. Small helpers word the ages, counts and byte sizes
 * for the page, while the JSON carries raw numbers.
 */
#include "dashboard.hpp"

#include <fmt/format.h>

#include "common/json_writer.hpp"
#include "protocol/tunnel_kind.hpp"
#include "web_text.hpp"

namespace portwick::devserver {

namespace {

// Shows at most two units: 75 seconds give "1m 15s" and 3725 give "1h 2m". Hours are the largest
// unit, so 90000 seconds read "25h 0m".
std::string age(std::chrono::system_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
}

// "1 request", "2 requests".
std::string count(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Only the counters that fit the protocol are shown, followed by the byte totals. A UDP tunnel
// might read "1 datagram in, 3 out; 20 B in, 1.5 KiB out".
std::string traffic(const TunnelView& t) {
  const auto& s = t.stats;
  std::string out;
  if (t.info.proto == protocol::TunnelKind::HTTP) {
    out = count(s.requests, "request", "requests");
    // Failures are mentioned only when there are some.
    if (s.failedRequests) out += fmt::format(" ({} failed)", s.failedRequests);
  } else if (t.info.proto == protocol::TunnelKind::UDP) {
    out =
        fmt::format("{} in, {} out", count(s.datagramsIn, "datagram", "datagrams"), s.datagramsOut);
  } else {
    out = fmt::format("{} ({} open)", count(s.connections, "connection", "connections"),
                      s.openConnections);
  }
  return out + fmt::format("; {} in, {} out", humanBytes(s.bytesIn), humanBytes(s.bytesOut));
}

// Leaves a comma after each member; the caller must replace the last one.
void member(std::string& out, std::string_view key, std::string_view value) {
  json::appendString(out, key);
  out += ':';
  json::appendString(out, value);
  out += ',';
}

void member(std::string& out, std::string_view key, std::uint64_t value) {
  json::appendString(out, key);
  out += ':';
  json::appendInt(out, static_cast<std::int64_t>(value));
  out += ',';
}

}  // namespace

// 1536 gives "1.5 KiB". Rounding comes after the unit is chosen, so 1048575 reads "1024.0 KiB" and
// not "1.0 MiB".
std::string humanBytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int unit = -1;
  // Values here are at least 1024, so the loop runs at least once and unit is a valid index
  // afterwards. It stops at TiB, and anything larger becomes a bigger number of TiB.
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string renderDashboard(const std::vector<TunnelView>& tunnels,
                            std::chrono::system_clock::time_point now) {
  std::string rows;
  for (const auto& t : tunnels) {
    const auto& i = t.info;
    // Escaped once here, because the result goes both into the href attribute and into the link
    // text, and is inserted below as finished markup.
    std::string address = web::escapeHTML(i.publicAddress());
    if (i.proto == protocol::TunnelKind::HTTP)
      address = fmt::format("<a href=\"{0}\">{0}</a>", address);
    if (!t.customDomain.empty()) {
      address += fmt::format("<br>https://{}", web::escapeHTML(t.customDomain));
    }
    // Text that comes from the client, such as the profile and the local address, is escaped
    // before it enters the table. The age is left as it is, being made of digits and unit letters.
    rows += fmt::format(
        "<tr><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td></tr>\n",
        web::escapeHTML(i.id),
        web::escapeHTML(std::string(protocol::tunnelKindName(i.proto)) +
                        (i.appProfile.empty() ? "" : " (" + i.appProfile + ")")),
        address, web::escapeHTML(i.localAddr), web::escapeHTML(i.clientAddr), age(now - i.since),
        web::escapeHTML(traffic(t)));
  }
  if (rows.empty())
    rows =
        "<tr><td colspan=\"7\">No live tunnels. Start one with <code>portwick http "
        "8000</code>.</td></tr>\n";
  // Doubled braces in the style rules come out as single ones, since fmt reads a lone brace as a
  // placeholder. The refresh tag reloads the page every five seconds.
  return fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"5\">"
      "<title>portwick dashboard</title>"
      "<style>body{{font-family:sans-serif;margin:2em}}table{{border-collapse:collapse}}"
      "td,th{{border:1px solid #ccc;padding:.3em .6em;text-align:left}}</style></head>\n"
      "<body><h1>portwick dashboard</h1>\n<p>{} live tunnel{}</p>\n"
      "<table><tr><th>Tunnel</th><th>Protocol</th><th>Public address</th><th>Local service</th>"
      "<th>Client</th><th>Up</th><th>Traffic</th></tr>\n{}</table></body></html>\n",
      tunnels.size(), tunnels.size() == 1 ? "" : "s", rows);
}

// Each tunnel gets the same keys whatever its protocol, so a reader needn't test which ones exist.
std::string tunnelsJSON(const std::vector<TunnelView>& tunnels) {
  std::string out = "{\"tunnels\":[";
  for (std::size_t n = 0; n < tunnels.size(); ++n) {
    const auto& t = tunnels[n];
    // The separator goes before each tunnel but the first, so an empty list gives {"tunnels":[]}.
    if (n) out += ',';
    out += '{';
    member(out, "id", t.info.id);
    member(out, "proto", protocol::tunnelKindName(t.info.proto));
    member(out, "appProfile", t.info.appProfile);
    member(out, "publicAddress", t.info.publicAddress());
    member(out, "port", t.info.port);
    member(out, "localAddr", t.info.localAddr);
    member(out, "clientAddr", t.info.clientAddr);
    member(out, "customDomain", t.customDomain);
    member(out, "requests", t.stats.requests);
    member(out, "failedRequests", t.stats.failedRequests);
    member(out, "connections", t.stats.connections);
    member(out, "openConnections", t.stats.openConnections);
    member(out, "datagramsIn", t.stats.datagramsIn);
    member(out, "datagramsOut", t.stats.datagramsOut);
    member(out, "bytesIn", t.stats.bytesIn);
    member(out, "bytesOut", t.stats.bytesOut);
    // Overwrites the comma left by the last member, which closes the object without a trailing
    // comma.
    out.back() = '}';
  }
  return out + "]}";
}

}  // namespace portwick::devserver
