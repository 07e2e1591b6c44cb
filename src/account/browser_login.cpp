#include "account/browser_login.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>

#include "account/custom_domain.hpp"
#include "account/reply_json.hpp"
#include "account/web_url.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "common/url_escape.hpp"
#include "common/url_query.hpp"
#include "http/loopback_server.hpp"
#include "platform/browser.hpp"
#include "platform/secure_random.hpp"

namespace portwick::account {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSucceededPage =
    "portwick login succeeded. You can return to the terminal.";

// A queue with room for one item. Offering never waits: an item offered to a full queue is
// dropped. Each item keeps its place in the order of arrival across queues.
template <class T>
class OneSlot {
 public:
  bool offer(T item, std::uint64_t order) {
    if (item_) return false;
    item_.emplace(std::move(item));
    order_ = order;
    return true;
  }
  bool full() const { return item_.has_value(); }
  std::uint64_t order() const { return order_; }
  T take() { return std::move(*item_); }

 private:
  std::optional<T> item_;
  std::uint64_t order_ = 0;
};

// Where the callback server hands codes and errors to the waiting login.
struct Mailbox {
  explicit Mailbox(const asio::any_io_executor& ex) : arrived(ex) {}

  void offerCode(std::string code) {
    if (codes.offer(std::move(code), ++offers)) arrived.cancel();
  }
  void offerError(Error e) {
    if (errors.offer(std::move(e), ++offers)) arrived.cancel();
  }

  OneSlot<std::string> codes;
  OneSlot<Error> errors;
  std::uint64_t offers = 0;
  asio::steady_timer arrived;  // the wait's time limit; cut short when an item arrives
};

Result<tcp::acceptor> listenLoopback(const asio::any_io_executor& ex) {
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  listener.open(at.protocol(), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()));
  return listener;
}

std::string_view firstValue(const url::QueryValues& q, const std::string& name) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

// Whether the callback carries this login's state as its first `state`.
bool callbackStateMatches(std::string_view rawQuery, std::string_view expectedState) {
  return sameSecret(firstValue(url::parseQuery(rawQuery), "state"), expectedState);
}

CallbackAnswer plainError(unsigned status, std::string_view message) {
  CallbackAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  a.body = fmt::format("{}\n", message);
  return a;
}

struct Target {
  std::string path;  // unescaped
  std::string rawQuery;
};

// The path and query of a request target, in origin form ("/callback?x") or absolute form.
std::optional<Target> splitTarget(std::string_view target) {
  std::string_view rawPath;
  Target t;
  if (target.starts_with('/')) {
    const auto parts = url::splitTarget(target);
    rawPath = parts.path;
    t.rawQuery = std::string(parts.query);
  } else {
    auto u = parseWebURL(target);
    if (!u || u->scheme.empty()) return std::nullopt;
    auto path = url::unescapePath(u->rawPath);
    if (!path) return std::nullopt;
    t.path = std::move(*path);
    t.rawQuery = std::move(u->rawQuery);
    return t;
  }
  auto path = url::unescapePath(rawPath);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

}  // namespace

Result<std::string> randomState(
    const std::function<Result<void>(std::span<unsigned char>)>& randomBytes) {
  std::array<unsigned char, 16> bytes{};
  if (auto ok = randomBytes(bytes); !ok) return fail(std::move(ok).error());
  std::string out;
  out.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Result<std::string> buildBrowserLoginURL(std::string_view webURL, std::string_view callbackURL,
                                         std::string_view state, std::string_view apiURL,
                                         std::string_view serverAddr) {
  auto u = parseWebURL(std::string(webURL) + "/cli-login");
  if (!u) return fail(std::move(u).error());
  url::QueryValues q = url::parseQuery(u->rawQuery);
  q["callback"] = {std::string(callbackURL)};
  q["state"] = {std::string(state)};
  q["api_url"] = {std::string(apiURL)};
  q["server"] = {std::string(serverAddr)};
  u->rawQuery = url::encodeQuery(q);
  return u->serialise();
}

Result<std::string> payloadFromCallback(std::string_view rawQuery, std::string_view expectedState) {
  const url::QueryValues q = url::parseQuery(rawQuery);
  if (!sameSecret(firstValue(q, "state"), expectedState)) return fail("invalid login state");
  std::string code(trimWhiteSpace(firstValue(q, "code")));
  if (code.empty()) return fail("missing code in callback");
  return code;
}

CallbackAnswer answerCallback(std::string_view method, std::string_view target,
                              std::string_view expectedState) {
  auto t = splitTarget(target);
  if (!t) return plainError(400, "400 Bad Request");
  if (t->path != "/callback") return plainError(404, "404 page not found");
  if (method != "GET") return plainError(405, "method not allowed");
  auto code = payloadFromCallback(t->rawQuery, expectedState);
  if (!code) {
    CallbackAnswer a = plainError(400, code.error().text());
    // Any local program can call the callback; one that does not know the state is refused
    // but cannot end the user's login.
    if (callbackStateMatches(t->rawQuery, expectedState)) a.error = std::move(code).error();
    return a;
  }
  CallbackAnswer a;
  a.status = 200;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  a.body = std::string(kSucceededPage);
  a.code = std::move(*code);
  return a;
}

asio::awaitable<Result<std::pair<LoginResult, BrowserExchangeResult>>> exchangeBrowserLogin(
    http::Client& web, std::string webURL, std::string code, std::chrono::milliseconds limit) {
  std::string body = "{\"code\":";
  json::appendString(body, code);
  body += '}';
  http::Request req =
      webAPIRequest("POST", std::string(trimTrailingSlashes(webURL)) + "/api/cli-login/exchange",
                    limit, kMaxReplyBytes);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  auto reply = co_await web.send(std::move(req));
  if (!reply) co_return fail(std::move(reply).error());

  if (reply->status != 200) {
    const std::string_view text = std::string_view(reply->body).substr(0, kMaxErrorReplyBytes);
    if (!text.empty()) {
      co_return fail(fmt::format("browser login exchange failed: {}", trimWhiteSpace(text)));
    }
    co_return fail(
        fmt::format("browser login exchange failed with status {}", reply->statusText()));
  }

  BrowserExchangeResult x;
  const ReplyField user[] = {
      {"id", &x.User.ID},
      {"username", &x.User.Username},
      {"role", &x.User.Role},
  };
  const ReplyField fields[] = {
      {"token", &x.Token},
      {"apiurl", &x.APIURL},
      {"serveraddr", &x.ServerAddr},
      {"user", nullptr, user},
  };
  if (auto ok = decodeFirstValue(reply->body, fields, "exchange reply"); !ok) {
    if (reply->bodyError) co_return fail(*reply->bodyError);
    if (reply->truncated && ok.error().kind() == Error::Kind::CutShort) {
      co_return fail(fmt::format("exchange reply exceeds {}", http::byteCountText(kMaxReplyBytes)));
    }
    co_return fail(std::move(ok).error());
  }
  if (x.Token.empty() || x.APIURL.empty() || x.ServerAddr.empty()) {
    co_return fail("browser login exchange returned incomplete data");
  }
  LoginResult who{x.User.ID, x.User.Username, x.User.Role};
  co_return std::pair{std::move(who), std::move(x)};
}

asio::awaitable<BrowserLoginOutcome> BrowserLogin(http::Client& web, std::string webURL,
                                                  std::string apiURL, std::string serverAddr,
                                                  BrowserLoginOptions options) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  webURL.resize(trimTrailingSlashes(webURL).size());
  apiURL.resize(trimTrailingSlashes(apiURL).size());

  auto listener = listenLoopback(ex);
  if (!listener) co_return BrowserLoginOutcome{fail(std::move(listener).error()), ""};
  auto state = randomState(options.randomBytes ? options.randomBytes : platform::secureRandomBytes);
  if (!state) co_return BrowserLoginOutcome{fail(std::move(state).error()), ""};
  const tcp::endpoint at = listener->local_endpoint();
  const std::string callbackURL =
      fmt::format("http://{}:{}/callback", at.address().to_string(), at.port());
  auto loginURL = buildBrowserLoginURL(webURL, callbackURL, *state, apiURL, serverAddr);
  if (!loginURL) co_return BrowserLoginOutcome{fail(std::move(loginURL).error()), ""};

  auto mailbox = std::make_shared<Mailbox>(ex);
  http::LoopbackServer server(
      std::move(*listener),
      [mailbox, state = *state](const http::ServerRequest& r) {
        CallbackAnswer a = answerCallback(r.method, r.target, state);
        http::ServerAnswer answer{a.status, std::move(a.headers), std::move(a.body), {}};
        if (a.code) {
          answer.then = [mailbox, code = std::move(*a.code)]() { mailbox->offerCode(code); };
        } else if (a.error) {
          answer.then = [mailbox, e = std::move(*a.error)]() { mailbox->offerError(e); };
        }
        return answer;
      },
      options.readHeaderLimit, [mailbox](Error e) { mailbox->offerError(std::move(e)); });
  server.start();

  std::optional<Error> browserError;
  auto open = options.openBrowser ? options.openBrowser : platform::OpenBrowser;
  if (auto opened = open(*loginURL); !opened) {
    browserError = std::move(opened).error();
    if (options.browserFailed) options.browserFailed(*loginURL);
  }

  Mailbox& mb = *mailbox;
  mb.arrived.expires_after(options.wait);
  while (!mb.codes.full() && !mb.errors.full()) {
    auto [ec] = co_await mb.arrived.async_wait(kTuple);
    if (!ec) break;  // the time limit
  }
  co_await server.shutdown();

  BrowserLoginOutcome out{LoginResult{}, *loginURL};
  const bool codeFirst =
      mb.codes.full() && (!mb.errors.full() || mb.codes.order() < mb.errors.order());
  if (!codeFirst && !mb.errors.full()) {
    if (browserError) {
      out.result = fail(Error(fmt::format("timed out waiting for browser login; open this URL "
                                          "manually: {} (browser open failed: {})",
                                          *loginURL, browserError->text()),
                              *browserError));
    } else {
      out.result = fail("timed out waiting for browser login");
    }
    co_return out;
  }
  if (!codeFirst) {
    Error received = mb.errors.take();
    if (browserError) {
      out.result = fail(
          Error(fmt::format("{} (browser open failed: {})", received.text(), browserError->text()),
                *browserError));
    } else {
      out.result = fail(std::move(received));
    }
    co_return out;
  }

  auto exchanged =
      co_await exchangeBrowserLogin(web, webURL, mb.codes.take(), options.exchangeLimit);
  if (!exchanged) {
    out.result = fail(std::move(exchanged).error());
    co_return out;
  }
  auto& [who, reply] = *exchanged;
  auto login = co_await loginWithToken(web, reply.APIURL, reply.ServerAddr, reply.Token,
                                       options.identityLimit);
  if (!login) {
    out.result = fail(std::move(login).error());
    co_return out;
  }
  // The identity shown is the one the exchange named, even where it left parts empty.
  out.result = std::move(who);
  co_return out;
}

}  // namespace portwick::account
