#include "inspect/inspector.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>

#include "common/tasks.hpp"
#include "common/text.hpp"
#include "common/url_query.hpp"
#include "http/fields.hpp"
#include "inspect/page.hpp"
#include "platform/secure_random.hpp"

namespace portwick::inspect {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// 16 random bytes in hexadecimal.
Result<std::string> randomHex() {
  std::array<unsigned char, 16> random{};
  // A failure is passed on, and start() then gives up before it opens a port. On success the
  // result has 32 digits.
  if (auto ok = platform::secureRandomBytes(random); !ok) return fail(std::move(ok).error());
  std::string out;
  for (unsigned char c : random) out += fmt::format("{:02x}", c);
  return out;
}

// The first value of `name` among `values`, empty when there is none.
std::string_view firstValue(const url::QueryValues& values, const char* name) {
  // The result points into `values`, which must outlive it.
  const auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string_view{} : it->second.front();
}

// The value of the cookie `name` in a Cookie field, empty when there is none.
std::string_view cookieValue(std::string_view cookies, std::string_view name) {
  // Pairs are split at semicolons and the first exact match wins. Only the first "=" separates, so
  // looking for n in "x=1; n=a=b" gives "a=b". The result points into `cookies`.
  while (!cookies.empty()) {
    const auto end = cookies.find(';');
    std::string_view pair = http::trimSpace(cookies.substr(0, end));
    cookies.remove_prefix(end == std::string_view::npos ? cookies.size() : end + 1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

}  // namespace

Result<std::optional<InspectAddress>> addressFromSetting(const char* value, std::string_view what) {
  using Found = std::optional<InspectAddress>;
  if (value == nullptr || *value == '\0') return Found();
  const std::string_view v(value);
  if (v == "1") return Found(InspectAddress{std::string(kDefaultAddress), kDefaultAlternatives});
  if (!http::parseListenAddress(v)) {
    const auto defaultPort = http::parseListenAddress(kDefaultAddress)->port();
    return fail(fmt::format(
        "{} is {}: use 1 ({}, or the next free port up to {}) or IP:PORT, such as "
        "127.0.0.1:4041 or localhost:4041",
        what, quote(v), kDefaultAddress, defaultPort + kDefaultAlternatives));
  }
  return Found(InspectAddress{std::string(v), 0});
}

namespace {

// Keeps one tunnel's exchanges in the inspector, named after the tunnel.
class TunnelExchanges final : public tunnel::ExchangeObserver {
 public:
  TunnelExchanges(std::shared_ptr<Inspector> inspector, std::string name, std::string local)
      : inspector_(std::move(inspector)), name_(std::move(name)), local_(std::move(local)) {}

  std::size_t keptBodyBytes() const override { return kKeptBodyBytes; }
  void exchanged(http::LocalRequest request, std::size_t bodySize,
                 const Result<http::LocalResponse>& outcome,
                 std::chrono::steady_clock::duration took, const protocol::Message& visitor,
                 const http::Upstream& to) override {
    const std::string local = to.text();
    inspector_->exchanged({name_, local, &to}, request, bodySize, outcome, took, visitor);
  }
  void refused(const protocol::Message& visitor, const tunnel::ClientAnswer& answer,
               tunnel::RefusalReason reason) override {
    // Refused before any upstream was chosen: the tunnel's own local address shows it.
    inspector_->refused({name_, local_}, visitor, answer, reason);
  }

 private:
  std::shared_ptr<Inspector> inspector_;
  std::string name_;
  std::string local_;
};

}  // namespace

Inspector::Inspector(asio::any_io_executor ex, std::string token, std::string key)
    : ex_(std::move(ex)), token_(std::move(token)), key_(std::move(key)) {
  page_ = std::string(pageTemplate());
  const auto at = page_.find("{{token}}");
  if (at != std::string::npos) page_.replace(at, 9, token_);
}

Inspector::~Inspector() = default;

Result<std::shared_ptr<Inspector>> Inspector::start(asio::any_io_executor ex,
                                                    const std::string& address,
                                                    const http::ServerLimits& limits,
                                                    unsigned alternatives) {
  auto token = randomHex();
  if (!token) return fail(std::move(token).error());
  auto key = randomHex();
  if (!key) return fail(std::move(key).error());

  auto listener = http::listenAt(ex, address, "inspector", alternatives);
  if (!listener) return fail(std::move(listener).error());
  const tcp::endpoint at = listener->local_endpoint();

  std::shared_ptr<Inspector> self(new Inspector(std::move(ex), std::move(*token), std::move(*key)));
  self->port_ = std::to_string(at.port());
  self->url_ = at.address().is_v6()
                   ? fmt::format("http://[{}]:{}", at.address().to_string(), at.port())
                   : fmt::format("http://{}:{}", at.address().to_string(), at.port());
  std::weak_ptr<Inspector> weak = self;
  self->server_ = std::make_unique<http::LoopbackServer>(
      std::move(*listener),
      [weak](const http::ServerRequest& r) {
        auto inspector = weak.lock();
        return inspector ? inspector->answer(r)
                         : http::textAnswer(503, "the inspector has stopped");
      },
      limits, [](const Error&) {});
  self->server_->start();
  return self;
}

std::shared_ptr<tunnel::ExchangeObserver> Inspector::forTunnel(std::string name,
                                                               std::string localAddr) {
  return std::make_shared<TunnelExchanges>(shared_from_this(), std::move(name),
                                           std::move(localAddr));
}

void Inspector::exchanged(ExchangeOrigin origin, const http::LocalRequest& request,
                          std::size_t bodySize, const Result<http::LocalResponse>& outcome,
                          std::chrono::steady_clock::duration took,
                          const protocol::Message& visitor) {
  Exchange e = ExchangeLog::record(request, bodySize, outcome, took, &visitor, 0, origin);
  std::lock_guard lock(mu_);
  log_.keep(std::move(e));
}

void Inspector::refused(ExchangeOrigin origin, const protocol::Message& visitor,
                        const tunnel::ClientAnswer& answer, tunnel::RefusalReason reason) {
  Exchange e =
      ExchangeLog::recordRefused(visitor, answer, tunnel::refusalReasonName(reason), origin);
  std::lock_guard lock(mu_);
  log_.keep(std::move(e));
}

http::LocalService& Inspector::replayService(const http::Upstream& to) {
  auto& service = replayServices_[to];
  if (!service) service = std::make_unique<http::LocalService>(to);
  return *service;
}

bool Inspector::hostAllowed(std::string_view host) const {
  return http::hostNamesListener(host, port_);
}

const Exchange* Inspector::exchangeNamed(std::string_view idText) const {
  std::uint64_t id = 0;
  const auto [end, err] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  // The whole text must be a number: "12x", "-1", an empty text and a value beyond 64 bits all
  // give null. So does 0, which stands for "no exchange" in replayOf.
  if (err != std::errc() || end != idText.data() + idText.size() || id == 0) return nullptr;
  return log_.find(id);
}

bool Inspector::keyGiven(const http::ServerRequest& request, std::string_view query) const {
  if (sameSecret(cookieValue(request.cookie, cookieName()), key_)) return true;
  // This serves the first visit, before the cookie is set. The parsed query is a temporary that
  // lives until the end of this statement, so the view into it is still valid during the
  // comparison.
  return sameSecret(firstValue(url::parseQuery(query), "key"), key_);
}

http::ServerAnswer Inspector::answer(const http::ServerRequest& request) {
  if (!hostAllowed(request.host)) return http::textAnswer(403, "unknown host");
  // Answers are built from the log as it is now; a tunnel on another loop that keeps an
  // exchange meanwhile waits that long.
  std::lock_guard lock(mu_);
  const auto [target, query] = url::splitTarget(request.target);
  if (!keyGiven(request, query)) {
    return http::textAnswer(
        401, "open the inspector at the address that portwick printed: it holds its key");
  }
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (target == "/" || target == "/index.html") {
    if (!get) return http::textAnswer(405, "method not allowed");
    if (!query.empty()) {
      // The key leaves the address bar and the history: it lives on in a cookie that
      // only this listener's pages send.
      auto a = http::textAnswer(303, "see /");
      a.headers.push_back({"Location", "/"});
      a.headers.push_back(
          {"Set-Cookie", cookieName() + "=" + key_ + "; Path=/; HttpOnly; SameSite=Strict"});
      return a;
    }
    auto a = http::plainAnswer(200, "text/html; charset=utf-8", page_);
    // The page is shown only as itself: no frames around it, nothing loaded from elsewhere.
    a.headers.push_back({"X-Frame-Options", "DENY"});
    a.headers.push_back({"Referrer-Policy", "no-referrer"});
    a.headers.push_back({"Content-Security-Policy",
                         "default-src 'self'; script-src 'unsafe-inline'; "
                         "style-src 'unsafe-inline'; frame-ancestors 'none'"});
    return a;
  }
  if (target == "/api/requests") {
    if (!get) return http::textAnswer(405, "method not allowed");
    return http::plainAnswer(200, "application/json", log_.listJSON());
  }
  if (target.starts_with("/api/requests/")) {
    if (!get) return http::textAnswer(405, "method not allowed");
    const Exchange* e = exchangeNamed(target.substr(14));
    if (e == nullptr) return http::textAnswer(404, "no such exchange");
    return http::plainAnswer(200, "application/json", ExchangeLog::exchangeJSON(*e));
  }
  if (target == "/api/replay") {
    if (request.method != "POST") return http::textAnswer(405, "method not allowed");
    return replay(query);
  }
  if (target == "/api/clear") {
    if (request.method != "POST") return http::textAnswer(405, "method not allowed");
    return clear(query);
  }
  return http::textAnswer(404, "not found");
}

http::ServerAnswer Inspector::replay(std::string_view query) {
  const auto values = url::parseQuery(query);
  const auto value = [&values](const char* name) { return firstValue(values, name); };
  if (!sameSecret(value("token"), token_))
    return http::textAnswer(403, "a replay needs the page's token");
  const Exchange* e = exchangeNamed(value("id"));
  if (e == nullptr) return http::textAnswer(404, "no such exchange");
  const std::uint64_t id = e->id;
  if (!e->replayable) {
    return http::textAnswer(
        409, "the request was larger than the inspector keeps; it cannot be sent again");
  }
  spawnTask(ex_,
            [self = shared_from_this(), request = *e->replayable, id, tunnel = e->tunnel,
             local = e->local, to = e->upstream]() -> asio::awaitable<void> {
              const auto start = std::chrono::steady_clock::now();
              auto outcome = co_await self->replayService(to).exchange(request);
              Exchange e = ExchangeLog::record(request, request.body.size(), outcome,
                                               std::chrono::steady_clock::now() - start, nullptr,
                                               id, {tunnel, local, &to});
              std::lock_guard lock(self->mu_);
              self->log_.keep(std::move(e));
            });
  return http::plainAnswer(202, "application/json", fmt::format("{{\"replayOf\":{}}}\n", id));
}

http::ServerAnswer Inspector::clear(std::string_view query) {
  if (!sameSecret(firstValue(url::parseQuery(query), "token"), token_)) {
    return http::textAnswer(403, "clearing needs the page's token");
  }
  // A replay still under way is not stopped and adds its exchange to the emptied log when it ends.
  log_.clear();
  return http::plainAnswer(200, "application/json", "{}\n");
}

}  // namespace portwick::inspect
