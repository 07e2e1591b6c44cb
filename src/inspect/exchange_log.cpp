#include "inspect/exchange_log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "http/fields.hpp"
#include "http/gzip.hpp"

namespace portwick::inspect {

namespace {

// The request line and fields of a head as the local client sends it.
void readHead(std::string_view head, Exchange& e) {
  auto line = [&head]() {
    const auto end = head.find("\r\n");
    std::string_view l = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    return l;
  };
  std::string_view requestLine = line();
  const auto sp = requestLine.find(' ');
  e.method = std::string(requestLine.substr(0, sp));
  if (sp != std::string_view::npos) {
    std::string_view rest = requestLine.substr(sp + 1);
    e.target = std::string(rest.substr(0, rest.rfind(' ')));
  }
  while (!head.empty()) {
    std::string_view l = line();
    if (l.empty()) break;
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    e.requestFields.emplace_back(std::string(l.substr(0, colon)),
                                 std::string(http::trimSpace(l.substr(colon + 1))));
  }
}

Body keptBody(std::string_view bytes, std::size_t size) {
  return Body{std::string(bytes.substr(0, kKeptBodyBytes)), size, false};
}

// A gzip body is kept in its decoded form, as far as kKeptBodyBytes go.
Body keptResponseBody(const http::LocalResponse& r) {
  bool gzip = false;
  for (const auto& f : r.fields) {
    if (http::equalsIgnoreCase(r.name(f), "Content-Encoding") &&
        http::equalsIgnoreCase(http::trimSpace(r.value(f)), "gzip")) {
      gzip = true;
    }
  }
  if (!gzip) return keptBody(r.body, r.body.size());
  Body out{{}, 0, true};
  http::GzipDecoder decoder;
  const auto decoded = decoder.write(r.body, [&out](std::string_view piece) -> Result<void> {
    out.size += piece.size();
    out.bytes.append(piece.substr(0, kKeptBodyBytes - std::min(kKeptBodyBytes, out.bytes.size())));
    return {};
  });
  if (!decoded) return keptBody(r.body, r.body.size());  // shown as it came
  return out;
}

// Text is valid UTF-8 without control characters other than tab, line feed and carriage
// return; a body cut short may end inside a character.
bool isText(const Body& b) {
  std::string_view s = b.bytes;
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (!r.valid) return !b.complete() && s.size() < 4;
    if (r.value < 0x20 && r.value != '\t' && r.value != '\n' && r.value != '\r') return false;
    if (r.value == 0x7f) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

void appendFields(std::string& out, const Fields& fields) {
  out += '[';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    json::appendString(out, fields[i].first);
    out += ',';
    json::appendString(out, fields[i].second);
    out += ']';
  }
  out += ']';
}

void appendBody(std::string& out, const Body& b) {
  out += "{\"size\":";
  json::appendInt(out, static_cast<std::int64_t>(b.size));
  out += ",\"kept\":";
  json::appendInt(out, static_cast<std::int64_t>(b.bytes.size()));
  out += b.decodedGzip ? ",\"gzip\":true" : ",\"gzip\":false";
  if (isText(b)) {
    out += ",\"text\":";
    json::appendString(out, b.bytes);
  } else {
    out += ",\"hex\":\"";
    for (unsigned char c : std::string_view(b.bytes).substr(0, kHexPreviewBytes)) {
      fmt::format_to(std::back_inserter(out), "{:02x}", c);
    }
    out += '"';
  }
  out += '}';
}

std::string isoTime(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(seconds), ms.count() % 1000);
}

}  // namespace

std::uint64_t ExchangeLog::add(const http::LocalRequest& request, std::size_t requestBodySize,
                               const Result<http::LocalResponse>& outcome,
                               std::chrono::steady_clock::duration took, std::uint64_t replayOf) {
  Exchange e;
  e.id = nextID_++;
  e.replayOf = replayOf;
  e.at = std::chrono::system_clock::now();
  e.took = took;
  const std::string_view head = std::string_view(request.head).substr(0, kKeptHeadBytes);
  readHead(head, e);
  e.requestBody = keptBody(request.body, requestBodySize);
  if (head.size() == request.head.size() && e.requestBody.complete()) {
    e.replayable = http::LocalRequest{request.head, e.requestBody.bytes, request.headMethod,
                                      request.decodeGzip};
  }
  if (outcome) {
    e.status = outcome->status;
    for (const auto& f : outcome->fields) {
      e.responseFields.emplace_back(std::string(outcome->name(f)), std::string(outcome->value(f)));
    }
    e.responseBody = keptResponseBody(*outcome);
  } else {
    e.error = outcome.error().text();
  }
  ring_.push_front(std::move(e));
  if (ring_.size() > kKeptExchanges) ring_.pop_back();
  return ring_.front().id;
}

const Exchange* ExchangeLog::find(std::uint64_t id) const {
  for (const auto& e : ring_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

std::string ExchangeLog::json() const {
  std::string out = "[";
  for (const auto& e : ring_) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    json::appendInt(out, static_cast<std::int64_t>(e.id));
    out += ",\"replayOf\":";
    json::appendInt(out, static_cast<std::int64_t>(e.replayOf));
    out += ",\"time\":";
    json::appendString(out, isoTime(e.at));
    out += ",\"durationMs\":";
    fmt::format_to(std::back_inserter(out), "{:.3f}",
                   std::chrono::duration<double, std::milli>(e.took).count());
    out += ",\"method\":";
    json::appendString(out, e.method);
    out += ",\"url\":";
    json::appendString(out, e.target);
    out += ",\"status\":";
    json::appendInt(out, e.status);
    out += ",\"error\":";
    json::appendString(out, e.error);
    out += e.replayable ? ",\"replayable\":true" : ",\"replayable\":false";
    out += ",\"request\":{\"fields\":";
    appendFields(out, e.requestFields);
    out += ",\"body\":";
    appendBody(out, e.requestBody);
    out += "},\"response\":{\"fields\":";
    appendFields(out, e.responseFields);
    out += ",\"body\":";
    appendBody(out, e.responseBody);
    out += "}}";
  }
  out += ']';
  return out;
}

}  // namespace portwick::inspect
