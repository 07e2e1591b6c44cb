#include "tunnel/http_forward.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "common/large_buffers.hpp"
#include "common/off_loop.hpp"
#include "common/text.hpp"
#include "http/fields.hpp"
#include "http/request_head.hpp"
#include "http/url.hpp"
#include "platform/process.hpp"
#include "protocol/message_types.hpp"
#include "tunnel/canonical_fields.hpp"

namespace portwick::tunnel {

namespace {

// Replies with a body of at least this much leave memory behind that is worth giving back.
constexpr std::size_t kLargeReply = std::size_t{1} << 20;
// How long after the last of them the memory goes back.
constexpr std::chrono::seconds kReturnMemoryDelay{1};

// URLs longer than this take the careful path (the URL parser's own bound applies there).
constexpr std::size_t kPlainURLMax = std::size_t{64} << 10;

// Bodies up to this size are compressed on the tunnel's loop (a fraction of a millisecond);
// larger ones on a worker thread.
constexpr std::size_t kCompressedOnTheLoop = std::size_t{16} << 10;

// Whether every byte of `target` may stand in a request line as it is.
bool sendableAsIs(std::string_view target) {
  return std::none_of(target.begin(), target.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// The path and query of an absolute-form target ("http://host/p?q", which a visitor may
// send in place of the path): everything after its authority. Nothing when `url` is not one.
std::optional<std::string_view> absoluteFormRest(std::string_view url) {
  std::size_t authority = 0;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() >= scheme.size() && http::equalsIgnoreCase(url.substr(0, scheme.size()), scheme)) {
      authority = scheme.size();
    }
  }
  if (authority == 0) return std::nullopt;
  const std::size_t rest = url.find_first_of("/?#", authority);
  if (rest == authority) return std::nullopt;  // no host: not an absolute URL
  return rest == std::string_view::npos ? std::string_view() : url.substr(rest);
}

// The method as sent: GET when the request names none.
std::string_view methodOf(const protocol::Message& request) {
  return request.Method.empty() ? std::string_view("GET") : std::string_view(request.Method);
}

// Whether a url joined to the local address can change the authority: only one that does
// not begin a path, query or fragment ("@elsewhere/", "0").
bool mayLeaveTheService(std::string_view url) {
  return !url.empty() && url.front() != '/' && url.front() != '?' && url.front() != '#';
}

// What the inspector shows in the place of a visitor's credentials.
constexpr std::string_view kHiddenCredentials = "(hidden)";

void hideCredentials(protocol::HeaderMap& headers) {
  for (auto& [name, values] : headers) {
    if (!http::equalsIgnoreCase(name, "Authorization")) continue;
    for (auto& v : values) v = kHiddenCredentials;
  }
}

// The same in a request head as the local client writes it: "Name: value" lines.
void hideCredentials(std::string& head) {
  std::size_t begin = head.find("\r\n");
  while (begin != std::string::npos) {
    begin += 2;
    const std::size_t end = head.find("\r\n", begin);
    if (end == std::string::npos) break;
    const std::size_t colon = head.find(':', begin);
    if (colon < end && http::equalsIgnoreCase(std::string_view(head).substr(begin, colon - begin),
                                              "Authorization")) {
      head.replace(colon + 1, end - colon - 1, fmt::format(" {}", kHiddenCredentials));
    }
    begin = head.find("\r\n", begin);
  }
}

}  // namespace

std::string exchangeFailure(const protocol::Message& request, std::string_view localAddr,
                            std::string_view cause) {
  return fmt::format("{} {}: {}", request.Method.empty() ? "GET" : request.Method,
                     quote(fmt::format("http://{}{}", localAddr, request.URL)), cause);
}

std::string exchangeFailure(const protocol::Message& request, const http::Upstream& to,
                            std::string_view cause, std::optional<std::string_view> target) {
  return fmt::format("{} {}: {}", request.Method.empty() ? "GET" : request.Method,
                     to.named(target.value_or(request.URL)), cause);
}

Result<http::LocalRequest> localRequest(protocol::Message& request, std::string_view localAddr) {
  http::Upstream to;
  to.address = localAddr;
  return localRequest(request, to);
}

Result<http::LocalRequest> localRequest(protocol::Message& request, const http::Upstream& to) {
  // Relative targets are checked as joined to the service's own authority.
  const std::string_view localAddr = to.authority();
  const std::string_view method =
      request.Method.empty() ? std::string_view("GET") : std::string_view(request.Method);
  const std::string_view url = request.URL;
  // The cause stays apart (the root of the error), for reports that leave the URL out.
  auto refuse = [&](std::string_view cause) {
    return fail(Error(exchangeFailure(request, to, cause), Error(std::string(cause))));
  };

  std::optional<Result<http::URLParts>> parsed;
  auto parse = [&]() -> const Result<http::URLParts>& {
    if (!parsed) parsed = http::parseURL(fmt::format("http://{}{}", localAddr, url));
    return *parsed;
  };
  const std::optional<std::string_view> absoluteRest = absoluteFormRest(url);
  const bool joined = !absoluteRest && mayLeaveTheService(url);
  if (joined) {
    const auto& parts = parse();
    if (!parts) return refuse(parts.error().text());
    const std::string authority =
        parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
    if (!http::equalsIgnoreCase(authority, localAddr)) {
      return refuse(fmt::format("the URL names {} rather than the local service {}",
                                quote(authority), localAddr));
    }
  }
  if (!http::isToken(method)) return refuse(fmt::format("invalid method {}", quote(method)));
  std::size_t fieldCount = 0;
  for (const auto& entry : request.Headers) fieldCount += entry.second.size();
  if (fieldCount > kMaxForwardedFields) {
    return refuse(
        fmt::format("too many header fields ({}, at most {})", fieldCount, kMaxForwardedFields));
  }
  // The target as the visitor sent it, a fragment included: never shortened, since a
  // shorter target can name another resource (the folder of a file), and what the service
  // does with a fragment is the service's to decide.
  std::string rooted;
  std::string_view target = absoluteRest.value_or(url);
  if (joined) {
    rooted = parse()->target;  // found above to name the local service
    target = rooted;
  } else if (target.empty() || target.front() != '/') {
    rooted = "/";
    rooted += target;
    target = rooted;
  }
  if (!joined && (target.size() > kPlainURLMax || !sendableAsIs(target))) {
    // The URL parser's bound, and its words for what it refuses.
    auto checked = http::parseURL(fmt::format("http://{}{}", localAddr, target));
    if (!checked) return refuse(checked.error().text());
    if (!sendableAsIs(target)) {
      return refuse("invalid URL: a space or control character in the target");
    }
  }

  http::RequestHead head(method, target);
  const CanonicalFields fields(request.Headers);
  std::string_view host = request.Host;
  if (host.empty()) host = fields.firstValue("X-Forwarded-Host");
  if (host.empty()) host = localAddr;
  if (auto ok = head.add("Host", host); !ok) return refuse(ok.error().text());
  // The visitor's User-Agent goes out alone (its first value) and an empty one means none
  // at all; a visitor without one gets ours.
  if (fields.has("User-Agent")) {
    if (auto agent = fields.firstValue("User-Agent"); !agent.empty()) {
      if (auto ok = head.add("User-Agent", agent); !ok) return refuse(ok.error().text());
    }
  } else {
    head.addTrusted("User-Agent", kForwardUserAgent);
  }
  auto copied = fields.forEach([&head](std::string_view name, std::string_view value) {
    if (name == "Host" || name == "User-Agent" || name == "Content-Length" ||
        name == "Transfer-Encoding" || name == "Trailer") {
      return Result<void>{};
    }
    return head.add(name, value);
  });
  if (!copied) return refuse(copied.error().text());

  http::LocalRequest out;
  out.headMethod = method == "HEAD";
  out.idempotent = http::isIdempotentMethod(method);
  // gzip is ours to ask for (and to undo) only when the visitor left encodings and ranges
  // open; a visitor's own Accept-Encoding, even an empty one, goes out instead.
  out.decodeGzip = fields.firstValue("Accept-Encoding").empty() &&
                   fields.firstValue("Range").empty() && !out.headMethod &&
                   !fields.has("Accept-Encoding");
  if (out.decodeGzip) head.addTrusted("Accept-Encoding", "gzip");
  const bool sendsBody = !out.headMethod && (!request.Body.empty() || method == "POST" ||
                                             method == "PUT" || method == "PATCH");
  out.head = std::move(head).finish(sendsBody ? std::optional(request.Body.size()) : std::nullopt);
  if (sendsBody) out.body = std::move(request.Body);
  return out;
}

namespace {

// The reply's header fields: canonical names (made in place: they have the length of the
// names received), the values of one name together in the order received.
std::vector<protocol::HeaderField> replyFields(http::LocalResponse& r) {
  std::vector<protocol::HeaderField> fields;
  fields.reserve(r.fields.size());
  for (const auto& f : r.fields) {
    http::canonicalizeKey(std::span<char>(r.fieldText.data() + f.nameAt, f.nameSize));
    fields.push_back({r.name(f), r.value(f)});
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return fields;
}

protocol::Message replyTo(std::string requestID) {
  protocol::Message reply;
  reply.Type = protocol::msg::kHTTPResponse;
  reply.RequestID = std::move(requestID);
  return reply;
}

// Writes the success reply while the local service's response arrives: the fields before
// the body once its head is in, each piece of the body encoded as it comes, so that only
// the message is held and each byte is touched while it is in the cache.
class ReplyWriter final : public http::ResponseSink {
 public:
  explicit ReplyWriter(std::string requestID) : reply_(replyTo(std::move(requestID))) {}

  void begin(http::LocalResponse& r, std::optional<std::size_t> length) override {
    reply_.StatusCode = r.status;
    encoder_.emplace(wire_, reply_, replyFields(r), length.value_or(0));
  }
  void piece(std::string_view bytes) override { encoder_->body(bytes); }
  // Whether the response came this way (a folder's answer does not).
  bool started() const { return encoder_.has_value(); }
  // What it has written, as a body is counted by what it has received (once queued, the
  // reply counts its buffer's capacity).
  std::size_t held() const override { return wire_.size(); }

  // The whole reply, once the exchange has succeeded.
  protocol::WireMessage finish() && {
    encoder_->end(reply_);
    return std::move(wire_);
  }

 private:
  protocol::Message reply_;
  protocol::WireMessage wire_;
  std::optional<protocol::BodyStreamEncoder> encoder_;
};

}  // namespace

protocol::WireMessage forwardReply(std::string requestID, Result<http::LocalResponse> outcome) {
  protocol::Message reply = replyTo(std::move(requestID));
  protocol::WireMessage wire;
  if (!outcome) {
    reply.Error = outcome.error().text();
    protocol::encodeMessage(reply, wire.bytes);
    return wire;
  }
  reply.StatusCode = outcome->status;
  protocol::encodeMessage(reply, replyFields(*outcome), outcome->body, wire.bytes);
  return wire;
}

struct HTTPForwarder::MemoryReturn {
  explicit MemoryReturn(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  boost::asio::steady_timer::time_point last;  // of the latest large reply
  bool due = false;                            // the timer waits
};

void HTTPForwarder::noteLargeReply(const boost::asio::any_io_executor& ex) {
  if (!memory_) memory_ = std::make_shared<MemoryReturn>(ex);
  memory_->last = boost::asio::steady_timer::clock_type::now();
  if (memory_->due) return;
  struct Wait {
    std::weak_ptr<MemoryReturn> state;
    void operator()(boost::system::error_code ec) const {
      auto m = state.lock();
      if (!m) return;
      m->due = false;
      if (ec) return;
      // Later large replies came: wait for the quiet after the last of them.
      if (boost::asio::steady_timer::clock_type::now() < m->last + kReturnMemoryDelay) {
        m->due = true;
        m->timer.expires_at(m->last + kReturnMemoryDelay);
        m->timer.async_wait(Wait{state});
        return;
      }
      dropLargeBuffers();
      platform::returnFreeMemory();
    }
  };
  memory_->due = true;
  memory_->timer.expires_at(memory_->last + kReturnMemoryDelay);
  memory_->timer.async_wait(Wait{memory_});
}

HTTPForwarder::HTTPForwarder(std::string localAddr, const Timings& timings,
                             std::shared_ptr<ByteBudget> budget, std::shared_ptr<Traffic> traffic,
                             const HTTPReach& reach)
    : localAddr_(std::move(localAddr)),
      reach_(reach),
      plain_(reach.plain()),
      traffic_(traffic ? std::move(traffic) : std::make_shared<Traffic>()) {
  const http::LocalClientOptions options{.timeout = timings.httpExchange,
                                         .maxBodyBytes = kMaxForwardedBody,
                                         .idleLimit = timings.httpIdle,
                                         .keepAlive = timings.keepAlive,
                                         .budget = std::move(budget),
                                         .budgetLimit = timings.maxPendingBytes};
  sortRoutes(reach_.routes);
  for (const Route& r : reach_.routes) {
    destinations_.push_back(
        std::make_unique<Destination>(r, http::LocalService(r.upstream, options)));
  }
  Route own{.path = "/", .upstream = reach_.upstream.value_or(http::Upstream{}), .strip = false};
  if (!reach_.upstream) own.upstream.address = localAddr_;
  destinations_.push_back(
      std::make_unique<Destination>(own, http::LocalService(own.upstream, options)));
}

HTTPForwarder::Destination& HTTPForwarder::destinationFor(std::string_view url) {
  if (destinations_.size() == 1) return *destinations_.back();
  const Route* r = matchRoute(reach_.routes, absoluteFormRest(url).value_or(url));
  if (r == nullptr) return *destinations_.back();
  return *destinations_[static_cast<std::size_t>(r - reach_.routes.data())];
}

std::optional<std::string> HTTPForwarder::strippedTarget(std::string_view url,
                                                         const Destination& to) {
  if (!to.route.strip) return std::nullopt;
  const std::string_view target = absoluteFormRest(url).value_or(url);
  if (!target.starts_with('/')) return std::nullopt;
  return stripPrefix(target, to.route.path);
}

Result<http::LocalRequest> HTTPForwarder::ruledRequest(protocol::Message& request,
                                                       const Destination& to,
                                                       std::optional<std::string> url) {
  const http::Upstream& up = to.service.upstream();
  // The changes are made on the visitor's message while the request is made, then taken
  // back: observers see the visitor's own request beside what went.
  std::optional<std::string> host;
  std::optional<protocol::HeaderMap> headers;
  if (url) std::swap(request.URL, *url);
  host = hostFor(reach_.hostHeader, up);
  if (host) std::swap(request.Host, *host);
  if (!reach_.requestHeaders.empty()) {
    headers = request.Headers;
    applyHeaderRules(*headers, reach_.requestHeaders);
    std::swap(request.Headers, *headers);
  }
  auto built = localRequest(request, up);
  if (url) std::swap(request.URL, *url);
  if (host) std::swap(request.Host, *host);
  if (headers) std::swap(request.Headers, *headers);
  return built;
}

boost::asio::awaitable<void> HTTPForwarder::shapeReply(const protocol::Message& request,
                                                       http::LocalResponse& reply) {
  if (reach_.compress && shouldCompress(methodOf(request), reply) && acceptsGzip(request.Headers)) {
    if (reply.body.size() <= kCompressedOnTheLoop) {
      (void)compressReply(reply);
    } else {
      // A large body takes milliseconds: its tunnel's other exchanges go on meanwhile. (A
      // failure leaves the reply as it was.)
      auto compressed = [r = std::move(reply)]() mutable {
        (void)compressReply(r);
        return std::move(r);
      };
      reply = co_await offLoop(std::move(compressed));
    }
  }
  applyHeaderRules(reply, reach_.responseHeaders);
}

protocol::WireMessage HTTPForwarder::refuse(protocol::Message& request, RefusalReason reason) {
  const ClientAnswer answer =
      reason == RefusalReason::Auth ? unauthorizedAnswer() : forbiddenAnswer();
  const std::string address = shownAddress(httpVisitorAddress(request));
  access_->refused({.kind = RefusedKind::HTTP,
                    .reason = reason,
                    .address = address,
                    .method = methodOf(request),
                    .url = request.URL,
                    .status = answer.status});
  if (const auto observer = observer_) {
    hideCredentials(request.Headers);
    observer->refused(request, answer, reason);
  }
  return answerReply(std::move(request.RequestID), answer);
}

boost::asio::awaitable<protocol::WireMessage> HTTPForwarder::handle(protocol::Message& request) {
  if (const auto access = access_) {
    if (auto refused = co_await access->admit(request)) co_return refuse(request, *refused);
  }
  const auto events = events_;
  Destination& to = destinationFor(request.URL);
  const http::Upstream& upstream = to.service.upstream();
  const std::optional<std::string> stripped =
      plain_ ? std::nullopt : strippedTarget(request.URL, to);
  auto built = plain_ ? localRequest(request, upstream) : ruledRequest(request, to, stripped);
  if (!built) {
    if (events) {
      events->httpExchanged({.method = methodOf(request),
                             .url = request.URL,
                             .error = built.error().root().text(),
                             .in = request.Body.size()});
    }
    co_return forwardReply(std::move(request.RequestID), fail(std::move(built).error()));
  }
  const std::size_t bodySize = built->body.size();
  traffic_->http.in += bodySize;
  // The observer's copy is taken before the request goes.
  const auto observer = observer_;
  std::optional<http::LocalRequest> kept;
  if (observer) {
    kept.emplace(http::LocalRequest{built->head, built->body.substr(0, observer->keptBodyBytes()),
                                    built->headMethod, built->decodeGzip, built->idempotent});
    // The tunnel's credentials are never shown, though the local service may get them.
    if (access_ && access_->asksForCredentials()) {
      hideCredentials(request.Headers);
      if (access_->passesCredentials()) hideCredentials(kept->head);
    }
  }
  const bool timed = observer || events;
  const auto start =
      timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  // The reply is written as the response arrives when nothing else needs the response
  // whole: a plain tunnel's service, without the inspector (which keeps the response
  // itself); with the rules, or from a folder, the response is read whole first.
  std::optional<ReplyWriter> writer;
  if (!observer && plain_) writer.emplace(request.RequestID);
  auto outcome = co_await to.service.exchange(std::move(*built), writer ? &*writer : nullptr);
  if (!plain_ && outcome) {
    co_await shapeReply(request, *outcome);
    outcome->bodySize = outcome->body.size();
  }
  const auto took =
      timed ? std::chrono::steady_clock::now() - start : std::chrono::steady_clock::duration();
  const std::size_t replied = outcome ? outcome->bodySize : 0;
  traffic_->http.out += replied;
  if (replied >= kLargeReply) noteLargeReply(co_await boost::asio::this_coro::executor);
  if (observer) observer->exchanged(std::move(*kept), bodySize, outcome, took, request, upstream);
  if (events) {
    events->httpExchanged({.method = methodOf(request),
                           .url = request.URL,
                           .status = outcome ? static_cast<int>(outcome->status) : 0,
                           .error = outcome ? std::string_view() : outcome.error().text(),
                           .took = took,
                           .in = bodySize,
                           .out = replied});
  }
  if (!outcome) {
    // The client reports the cause; the reply names the request too.
    outcome = fail(exchangeFailure(request, upstream, outcome.error().text(), stripped));
  } else if (writer && writer->started()) {
    co_return std::move(*writer).finish();
  }
  co_return forwardReply(std::move(request.RequestID), std::move(outcome));
}

}  // namespace portwick::tunnel
