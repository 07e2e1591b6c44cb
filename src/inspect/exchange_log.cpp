#include "inspect/exchange_log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "http/fields.hpp"
#include "http/gzip.hpp"

namespace portwick::inspect {

namespace {

// What a field costs of its side's head: as it goes on the wire.
std::size_t fieldBytes(std::string_view name, std::string_view value) {
  // The 4 stands for the colon, the space and the CRLF: "Host" with value "a" costs 4 + 1 + 4 = 9.
  return name.size() + value.size() + 4;
}

// Keeps a field while the head's bound holds; counts it otherwise.
void keepField(Head& head, std::size_t& used, std::string_view name, std::string_view value) {
  const std::size_t cost = fieldBytes(name, value);
  // Once one field is left out, all later ones are too, even small ones that would fit. The kept
  // fields are thus an unbroken start of the head.
  if (head.omitted > 0 || cost > kKeptHeadBytes - used) {
    ++head.omitted;
    return;
  }
  used += cost;
  head.fields.emplace_back(std::string(name), std::string(value));
}

// The request line and fields of a head as the local client sends it.
void readHead(std::string_view head, Exchange& e) {
  // Takes the next line off `head`, without its CRLF. When no CRLF is left, the rest counts as the
  // last line and `head` becomes empty, which ends the loop below.
  auto line = [&head]() {
    const auto end = head.find("\r\n");
    std::string_view l = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    return l;
  };
  std::string_view requestLine = line();
  const auto sp = requestLine.find(' ');
  std::string_view method = requestLine.substr(0, sp);
  std::string_view target;
  if (sp != std::string_view::npos) {
    std::string_view rest = requestLine.substr(sp + 1);
    // The target runs from the first space to the last, so "GET /a b HTTP/1.1" gives "/a b". With
    // no second space, rfind gives npos and the whole rest is the target.
    target = rest.substr(0, rest.rfind(' '));
  }
  e.method = std::string(method.substr(0, kKeptHeadBytes));
  e.target = std::string(target.substr(0, kKeptHeadBytes));
  // The request line uses up part of the bound. The cap keeps the unsigned subtraction in
  // keepField from wrapping when the line alone is longer than the bound.
  std::size_t used = std::min(kKeptHeadBytes, requestLine.size());
  while (!head.empty()) {
    std::string_view l = line();
    if (l.empty()) break;
    const auto colon = l.find(':');
    // A line without a colon is skipped and does not count as omitted.
    if (colon == std::string_view::npos) continue;
    keepField(e.requestHead, used, l.substr(0, colon), http::trimSpace(l.substr(colon + 1)));
  }
}

// Text is valid UTF-8 without control characters other than tab, line feed and carriage
// return; a body cut short may end inside a character.
bool isText(std::string_view s, bool whole) {
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    // A UTF-8 character has at most 4 bytes, so a cut one leaves 1 to 3. A cut body ending in E2
    // 82, the start of a three-byte character, still passes as text; a whole body ending so does
    // not.
    if (!r.valid) return !whole && s.size() < 4;
    if (r.value < 0x20 && r.value != '\t' && r.value != '\n' && r.value != '\r') return false;
    if (r.value == 0x7f) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// `size` is the length of the original body and may exceed bytes.size() when the caller passes
// only a beginning. With 65536 bytes given of a 100000-byte body, all 65536 are kept and `whole`
// is false.
Body keptBody(std::string_view bytes, std::size_t size) {
  Body b{std::string(bytes.substr(0, kKeptBodyBytes)), size, false, false, false};
  b.whole = b.bytes.size() == size;
  b.text = isText(b.bytes, b.whole);
  return b;
}

// A gzip body is kept in its decoded form, as far as kKeptBodyBytes go; decoding stops
// there, or after kDecodedGzipInput compressed bytes.
Body keptResponseBody(const http::LocalResponse& r) {
  bool gzip = false;
  for (const auto& f : r.fields) {
    // Only the single coding "gzip" counts, in any letter case. A list such as "gzip, br" leaves
    // the body as it came.
    if (http::equalsIgnoreCase(r.name(f), "Content-Encoding") &&
        http::equalsIgnoreCase(http::trimSpace(r.value(f)), "gzip")) {
      gzip = true;
    }
  }
  if (!gzip) return keptBody(r.body, r.body.size());
  // `size` stays the compressed length, while `bytes` will hold decoded data, so the two can't be
  // compared to tell whether the body is whole.
  Body out{{}, r.body.size(), true, false, false};
  http::GzipDecoder decoder;
  bool full = false;
  std::string_view in = r.body;
  constexpr std::size_t kStep = 16 * 1024;
  std::size_t fed = 0;
  // The limit is checked before each piece. At 16 KiB a piece, 1 MiB of input is reached after
  // exactly 64 pieces.
  while (!in.empty() && !full && fed < kDecodedGzipInput) {
    const std::string_view piece = in.substr(0, kStep);
    in.remove_prefix(piece.size());
    fed += piece.size();
    const auto decoded = decoder.write(piece, [&](std::string_view bytes) -> Result<void> {
      // With 65000 bytes held and 1000 arriving, room is 536: those 536 are appended and `full` is
      // set.
      const std::size_t room = kKeptBodyBytes - out.bytes.size();
      out.bytes.append(bytes.substr(0, room));
      if (bytes.size() >= room) {
        full = true;
        return fail("kept");  // enough to show: stop decoding
      }
      return {};
    });
    // The callback's own stop also comes back as a failure, and `full` tells it from a decoding
    // error. On a real error, what was decoded so far is dropped and the raw body is kept instead.
    if (!decoded && !full) return keptBody(r.body, r.body.size());  // shown as it came
  }
  // The body is whole only if all input was fed, the bound did not stop it and the decoder accepts
  // the end of the stream. A truncated gzip body thus still shows its decoded start, marked as
  // cut.
  out.whole = in.empty() && !full && decoder.finish().has_value();
  out.text = isText(out.bytes, out.whole);
  return out;
}

// Appends `text` as a JSON string of at most `maxBytes`; returns how much of it went.
std::size_t appendBounded(std::string& out, std::string_view text, std::size_t maxBytes) {
  const std::size_t n = json::fittingPrefix(text, maxBytes);
  json::appendString(out, text.substr(0, n));
  return n;
}

void appendFields(std::string& out, const Head& head) {
  out += "\"fields\":[";
  std::size_t room = kSentFieldBytes;
  // Starts from the fields dropped when the exchange was kept, so the number sent covers both
  // cuts.
  std::size_t omitted = head.omitted;
  std::string pair;
  bool first = true;
  for (const auto& [name, value] : head.fields) {
    // Each pair is escaped on its own first, because its cost is known only after escaping.
    pair.clear();
    pair += '[';
    json::appendString(pair, name);
    pair += ',';
    json::appendString(pair, value);
    pair += ']';
    // The 1 pays for the comma: ["A","b"] takes 9 bytes and needs 10 of room. As in keepField,
    // nothing is sent after the first field that does not fit.
    if (omitted > head.omitted || pair.size() + 1 > room) {
      ++omitted;
      continue;
    }
    room -= pair.size() + 1;
    if (!first) out += ',';
    first = false;
    out += pair;
  }
  out += "],\"omitted\":";
  json::appendInt(out, static_cast<std::int64_t>(omitted));
}

void appendBody(std::string& out, const Body& b) {
  out += "\"body\":{\"size\":";
  json::appendInt(out, static_cast<std::int64_t>(b.size));
  out += ",\"kept\":";
  json::appendInt(out, static_cast<std::int64_t>(b.bytes.size()));
  out += b.whole ? ",\"whole\":true" : ",\"whole\":false";
  out += b.decodedGzip ? ",\"gzip\":true" : ",\"gzip\":false";
  if (b.text) {
    // The text is built apart because "shown", the number of body bytes it covers, is written
    // before it.
    std::string text;
    const std::size_t shown = appendBounded(text, b.bytes, kSentBodyBytes);
    out += ",\"shown\":";
    json::appendInt(out, static_cast<std::int64_t>(shown));
    out += ",\"text\":";
    out += text;
  } else {
    const std::string_view shown = std::string_view(b.bytes).substr(0, kHexPreviewBytes);
    out += ",\"shown\":";
    json::appendInt(out, static_cast<std::int64_t>(shown.size()));
    out += ",\"hex\":\"";
    // Reading the bytes as unsigned char makes 0xff print as "ff" and not as a negative number.
    for (unsigned char c : shown) fmt::format_to(std::back_inserter(out), "{:02x}", c);
    out += '"';
  }
  out += '}';
}

// The request as the edge relayed it, within the head's bound.
void keepVisitor(Exchange& e, const protocol::Message& visitor) {
  Visitor& v = e.visitor.emplace();
  v.method = visitor.Method.substr(0, kKeptHeadBytes);
  v.url = visitor.URL.substr(0, kKeptHeadBytes);
  v.host = visitor.Host.substr(0, kKeptHeadBytes);
  std::size_t used = v.method.size() + v.url.size() + v.host.size();
  for (const auto& [name, values] : visitor.Headers) {
    for (const auto& value : values) keepField(v.head, used, name, value);
  }
}

std::string isoTime(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  // 1005 ms after the epoch gives "1970-01-01T00:00:01.005Z": whole seconds from the UTC calendar
  // time, then the remainder padded to three digits.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(seconds), ms.count() % 1000);
}

// The keys that the list and the whole exchange share, without the braces.
void appendSummary(std::string& out, const Exchange& e, std::size_t textBytes) {
  out += "\"id\":";
  json::appendInt(out, static_cast<std::int64_t>(e.id));
  out += ",\"replayOf\":";
  json::appendInt(out, static_cast<std::int64_t>(e.replayOf));
  out += ",\"tunnel\":";
  json::appendString(out, e.tunnel);
  out += ",\"time\":";
  json::appendString(out, isoTime(e.at));
  out += ",\"durationMs\":";
  fmt::format_to(std::back_inserter(out), "{:.3f}",
                 std::chrono::duration<double, std::milli>(e.took).count());
  out += ",\"method\":";
  appendBounded(out, e.method, textBytes);
  out += ",\"url\":";
  appendBounded(out, e.target, textBytes);
  out += ",\"status\":";
  json::appendInt(out, e.status);
  out += ",\"error\":";
  appendBounded(out, e.error, textBytes);
  if (!e.refused.empty()) {
    out += ",\"refused\":";
    json::appendString(out, e.refused);
  }
  out += e.replayable ? ",\"replayable\":true" : ",\"replayable\":false";
  out += ",\"requestBytes\":";
  json::appendInt(out, static_cast<std::int64_t>(e.requestBody.size));
  out += ",\"responseBytes\":";
  json::appendInt(out, static_cast<std::int64_t>(e.responseBody.size));
}

}  // namespace

std::uint64_t ExchangeLog::add(const http::LocalRequest& request, std::size_t requestBodySize,
                               const Result<http::LocalResponse>& outcome,
                               std::chrono::steady_clock::duration took,
                               const protocol::Message* visitor, std::uint64_t replayOf,
                               ExchangeOrigin origin) {
  return keep(record(request, requestBodySize, outcome, took, visitor, replayOf, origin));
}

Exchange ExchangeLog::record(const http::LocalRequest& request, std::size_t requestBodySize,
                             const Result<http::LocalResponse>& outcome,
                             std::chrono::steady_clock::duration took,
                             const protocol::Message* visitor, std::uint64_t replayOf,
                             ExchangeOrigin origin) {
  Exchange e;
  e.tunnel = origin.tunnel;
  e.local = origin.local;
  if (origin.upstream != nullptr) {
    e.upstream = *origin.upstream;
  } else {
    e.upstream.address = origin.local;
  }
  e.replayOf = replayOf;
  e.at = std::chrono::system_clock::now();
  e.took = took;
  readHead(request.head, e);
  e.requestBody = keptBody(request.body, requestBodySize);
  if (request.head.size() <= kKeptHeadBytes && e.requestBody.whole) {
    e.replayable = http::LocalRequest{request.head, e.requestBody.bytes, request.headMethod,
                                      request.decodeGzip, request.idempotent};
  }
  if (visitor != nullptr) keepVisitor(e, *visitor);
  if (outcome) {
    e.status = outcome->status;
    std::size_t used = 0;
    for (const auto& f : outcome->fields) {
      keepField(e.responseHead, used, outcome->name(f), outcome->value(f));
    }
    e.responseBody = keptResponseBody(*outcome);
  } else {
    e.error = outcome.error().text().substr(0, kKeptHeadBytes);
  }
  return e;
}

Exchange ExchangeLog::recordRefused(const protocol::Message& visitor,
                                   const tunnel::ClientAnswer& answer, std::string_view reason,
                                   ExchangeOrigin origin) {
  Exchange e;
  e.tunnel = origin.tunnel;
  e.local = origin.local;
  e.at = std::chrono::system_clock::now();
  e.method =
      (visitor.Method.empty() ? std::string("GET") : visitor.Method).substr(0, kKeptHeadBytes);
  e.target = visitor.URL.substr(0, kKeptHeadBytes);
  e.requestBody.size = visitor.Body.size();
  keepVisitor(e, visitor);
  e.status = answer.status;
  e.refused = reason;
  std::size_t used = 0;
  for (const auto& [name, value] : answer.fields) keepField(e.responseHead, used, name, value);
  e.responseBody = keptBody(answer.body, answer.body.size());
  return e;
}

std::uint64_t ExchangeLog::keep(Exchange e) {
  e.id = nextID_++;
  ring_.push_front(std::move(e));
  if (ring_.size() > kKeptExchanges) ring_.pop_back();
  return ring_.front().id;
}

const Exchange* ExchangeLog::find(std::uint64_t id) const {
  for (const auto& e : ring_) {
    if (e.id == id) return &e;
  }
  // Null covers both an id never given out and one whose exchange has been dropped.
  return nullptr;
}

std::string ExchangeLog::listJSON() const {
  std::string out = "[";
  for (const auto& e : ring_) {
    // Anything beyond the opening bracket means that an exchange is already written, so a comma is
    // due.
    if (out.size() > 1) out += ',';
    out += '{';
    appendSummary(out, e, kListedTextBytes);
    out += '}';
  }
  out += ']';
  return out;
}

std::string ExchangeLog::exchangeJSON(const Exchange& e) {
  std::string out = "{";
  appendSummary(out, e, kSentTextBytes);
  out += ",\"local\":";
  json::appendString(out, e.local);
  out += ",\"visitor\":";
  if (e.visitor) {
    out += "{\"method\":";
    appendBounded(out, e.visitor->method, kSentTextBytes);
    out += ",\"url\":";
    appendBounded(out, e.visitor->url, kSentTextBytes);
    out += ",\"host\":";
    appendBounded(out, e.visitor->host, kSentTextBytes);
    out += ',';
    appendFields(out, e.visitor->head);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"request\":{";
  appendFields(out, e.requestHead);
  out += ',';
  appendBody(out, e.requestBody);
  out += "},\"response\":{";
  appendFields(out, e.responseHead);
  out += ',';
  appendBody(out, e.responseBody);
  out += "}}";
  return out;
}

}  // namespace portwick::inspect
