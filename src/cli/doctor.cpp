#include "cli/doctor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cmath>
#include <limits>
#include <memory>

#include "account/token_login.hpp"
#include "account/web_url.hpp"
#include "common/byte_budget.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "common/time_limit.hpp"
#include "net/dial.hpp"
#include "net/host_port.hpp"
#include "net/proxy_dial.hpp"
#include "platform/process.hpp"
#include "protocol/control_connection.hpp"
#include "protocol/message_io.hpp"
#include "protocol/message_types.hpp"
#include "tunnel/banner.hpp"
#include "tunnel/session.hpp"

namespace portwick::cli::doctor {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kKeepAlive{15};

std::string millisSince(Clock::time_point start) {
  const std::chrono::duration<double, std::milli> took = Clock::now() - start;
  return fmt::format("{:.1f} ms", took.count());
}

std::string secondsText(std::chrono::milliseconds d) {
  return fmt::format("{} s", std::chrono::duration<double>(d).count());
}

// The checks of one run, in order, and what later checks stand on.
struct Run {
  std::vector<Check> checks;
  std::optional<net::Proxy> proxy;
  bool proxyAnswers = true;  // also when there is none
  bool resolved = true;      // also when the proxy looks the name up
  std::optional<protocol::Message> registered;
  std::chrono::system_clock::time_point registeredAt;

  void add(std::string name, Verdict v, std::string reason) {
    checks.push_back({std::move(name), v, std::move(reason)});
  }
};

asio::awaitable<void> checkProxy(Run& run, const Input& in, const Limits& limits) {
  auto proxy = net::proxyFor(in.proxy, in.server);
  if (!proxy) {
    run.proxyAnswers = false;
    run.add("proxy", Verdict::Failed, proxy.error().text());
    co_return;
  }
  if (!*proxy) {
    run.add("proxy", Verdict::OK,
            in.proxy.variable.empty()
                ? "none"
                : fmt::format("none: the no-proxy list exempts {}", in.server));
    co_return;
  }
  run.proxy = **proxy;
  const std::string named = fmt::format("{} ({})", run.proxy->display(), in.proxy.variable);
  const auto start = Clock::now();
  const std::string at = net::joinHostPort(run.proxy->host, std::to_string(run.proxy->port));
  auto socket = co_await net::dialTCP(at, kKeepAlive, limits.proxy);
  if (!socket) {
    run.proxyAnswers = false;
    run.add("proxy", Verdict::Failed, fmt::format("{}: {}", named, socket.error()));
    co_return;
  }
  run.add("proxy", Verdict::OK,
          fmt::format("{} accepts connections ({})", named, millisSince(start)));
}

asio::awaitable<void> checkName(Run& run, const std::string& host, const Limits& limits) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    run.add("resolve", Verdict::OK, fmt::format("{} is an address", host));
    co_return;
  }
  // Through a CONNECT or socks5h proxy the proxy looks the name up, and this machine may
  // not be able to.
  if (run.proxy && run.proxy->scheme != net::ProxyScheme::SOCKS5) {
    run.add("resolve", Verdict::Skipped, fmt::format("the proxy looks {} up", host));
    co_return;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto looked = co_await withinTimeLimit(resolver.async_resolve(host, "", kTuple), limits.resolve);
  if (!looked) {
    run.resolved = false;
    run.add("resolve", Verdict::Failed,
            fmt::format("lookup {}: no answer in {}", host, secondsText(limits.resolve)));
    co_return;
  }
  auto& [rec, found] = *looked;
  if (rec || found.empty()) {
    run.resolved = false;
    run.add("resolve", Verdict::Failed,
            fmt::format("lookup {}: {}", host, rec ? rec.message() : "no address"));
    co_return;
  }
  const std::string first = found.begin()->endpoint().address().to_string();
  run.add("resolve", Verdict::OK,
          found.size() == 1 ? fmt::format("{}: {}", host, first)
                            : fmt::format("{}: {} and {} more", host, first, found.size() - 1));
}

// Connects to the control server (through the proxy, if any) and registers; the
// connection is closed once the answer is in.
asio::awaitable<void> checkControlServer(Run& run, const Input& in, const Limits& limits) {
  if (!run.proxyAnswers || !run.resolved) {
    run.add("connect", Verdict::Skipped,
            run.proxyAnswers ? "needs the server's name resolved" : "needs the proxy");
    run.add("register", Verdict::Skipped, "needs a connection");
    co_return;
  }
  const auto start = Clock::now();
  auto socket = co_await net::dialThrough(run.proxy, in.server, kKeepAlive, limits.connect);
  if (!socket) {
    run.add("connect", Verdict::Failed, socket.error().text());
    run.add("register", Verdict::Skipped, "needs a connection");
    co_return;
  }
  run.add("connect", Verdict::OK,
          fmt::format("{} in {}{}", in.server, millisSince(start),
                      run.proxy ? " through the proxy" : ""));
  if (in.token.empty()) {
    run.add("register", Verdict::Skipped, "needs a token");
    co_return;
  }

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<protocol::ControlConnection>(std::move(*socket),
                                                            std::make_shared<ByteBudget>(ex));
  protocol::MessageReader<tcp::socket> reader(conn->socket(), tunnel::Timings{}.maxMessageBytes);
  protocol::Message reg;
  reg.Type = protocol::msg::kRegister;
  reg.Token = in.token;
  // A check of the token and the edge, not a tunnel: the first tunnel's kind, else HTTP.
  const Tunnel first = in.tunnels.empty() ? Tunnel{} : in.tunnels.front();
  reg.Proto = std::string(protocol::tunnelKindName(first.kind));
  reg.LocalAddr = first.localAddr;
  reg.AppProfile = first.appProfile;
  auto answer =
      co_await withinTimeLimit(tunnel::exchangeRegister(*conn, reader, reg), limits.answer);
  conn->close();
  if (!answer) {
    run.add("register", Verdict::Failed,
            fmt::format("no answer to register in {}", secondsText(limits.answer)));
  } else if (!*answer) {
    // The server's own words (a refused token) come through here: shown safely.
    run.add("register", Verdict::Failed, displayText(answer->error().text()));
  } else {
    run.registeredAt = std::chrono::system_clock::now();
    run.registered = std::move(**answer);
    run.add("register", Verdict::OK,
            fmt::format("registered {} {}, closed again without serving",
                        displayText(run.registered->Proto),
                        displayText(tunnel::publicAddress(*run.registered))));
  }
}

asio::awaitable<void> checkWebAPI(Run& run, http::Client& web, const Input& in,
                                  const Limits& limits) {
  if (in.token.empty()) {
    run.add("web API", Verdict::Skipped, "needs a token");
    co_return;
  }
  const std::string apiURL(account::trimTrailingSlashes(in.apiURL));
  auto who = co_await account::fetchIdentity(web, apiURL, in.token, limits.web);
  if (!who) {
    // The web API's own words may be in it: shown safely. No error text holds the token.
    run.add("web API", Verdict::Failed, displayText(who.error().text()));
    co_return;
  }
  run.add("web API", Verdict::OK,
          fmt::format("{}/api/me knows the token: {} ({})", apiURL, displayText(who->Username),
                      displayText(who->Role)));
}

// HEAD / on a connection of its own: the status line of the answer.
asio::awaitable<Result<std::string>> askHead(tcp::socket socket, std::string hostField) {
  namespace http = beast::http;
  http::request<http::empty_body> req{http::verb::head, "/", 11};
  req.set(http::field::host, hostField);
  req.set(http::field::user_agent, "portwick doctor");
  req.set(http::field::connection, "close");
  auto [wec, written] = co_await http::async_write(socket, req, kTuple);
  if (wec) co_return fail(fmt::format("HEAD /: {}", wec.message()));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to HEAD has no body, whatever its length says
  auto [rec, read] = co_await http::async_read_header(socket, buffer, parser, kTuple);
  if (rec) co_return fail(fmt::format("HEAD /: {}", rec.message()));
  const auto& res = parser.get();
  co_return fmt::format("{} {}", res.result_int(), displayText(std::string_view(res.reason())));
}

asio::awaitable<void> checkLocal(Run& run, const Tunnel& t, const Limits& limits) {
  const std::string name =
      fmt::format("local {} {}", protocol::tunnelKindName(t.kind), t.localAddr);
  if (t.kind == protocol::TunnelKind::UDP) {
    run.add(name, Verdict::Skipped, "UDP has no connection to try");
    co_return;
  }
  const auto start = Clock::now();
  auto socket = co_await net::dialTCP(t.localAddr, kKeepAlive, limits.local);
  if (!socket) {
    run.add(name, Verdict::Failed,
            fmt::format("nothing accepts connections there ({})", socket.error()));
    co_return;
  }
  if (t.kind != protocol::TunnelKind::HTTP) {
    run.add(name, Verdict::OK, fmt::format("accepts connections ({})", millisSince(start)));
    co_return;
  }
  auto answered = co_await withinTimeLimit(askHead(std::move(*socket), t.localAddr), limits.local);
  if (!answered) {
    run.add(name, Verdict::Failed,
            fmt::format("HEAD /: no answer in {}", secondsText(limits.local)));
  } else if (!*answered) {
    run.add(name, Verdict::Failed, answered->error().text());
  } else {
    run.add(name, Verdict::OK,
            fmt::format("HEAD / answered {} in {}", **answered, millisSince(start)));
  }
}

std::string_view verdictWord(Verdict v) {
  switch (v) {
    case Verdict::OK:
      return "ok";
    case Verdict::Failed:
      return "failed";
    case Verdict::Skipped:
      break;
  }
  return "skipped";
}

}  // namespace

asio::awaitable<std::vector<Check>> runChecks(http::Client& web, Input in, Limits limits) {
  Run run;
  run.checks = std::move(in.loaded);
  run.add("token", in.token.empty() ? Verdict::Failed : Verdict::OK,
          in.token.empty() ? "none: log in with portwick login, or give --token or PORTWICK_TOKEN"
                           : "set");
  co_await checkProxy(run, in, limits);
  auto hp = net::splitHostPort(in.server);
  if (!hp) {
    run.add("resolve", Verdict::Failed, hp.error().text());
    run.resolved = false;
  } else {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such twice.
    const std::string host = hp->host.empty() ? "localhost" : hp->host;
    co_await checkName(run, host, limits);
  }
  co_await checkControlServer(run, in, limits);
  if (run.registered) {
    run.checks.push_back(clockCheck(run.registered->CreatedAt, run.registeredAt, limits.clockSkew));
  } else {
    run.add("clock", Verdict::Skipped, "needs the edge's answer");
  }
  co_await checkWebAPI(run, web, in, limits);
  for (const Tunnel& t : in.tunnels) co_await checkLocal(run, t, limits);
  run.checks.push_back(openFilesCheck(platform::openFileLimit(), limits.leastOpenFiles));
  co_return std::move(run.checks);
}

bool allPassed(const std::vector<Check>& checks) {
  return std::none_of(checks.begin(), checks.end(),
                      [](const Check& c) { return c.verdict == Verdict::Failed; });
}

std::string reportText(const std::vector<Check>& checks) {
  std::string out;
  std::size_t failed = 0, skipped = 0;
  for (const Check& c : checks) {
    const std::string_view word = c.verdict == Verdict::OK       ? "ok"
                                  : c.verdict == Verdict::Failed ? "FAIL"
                                                                 : "skip";
    failed += c.verdict == Verdict::Failed;
    skipped += c.verdict == Verdict::Skipped;
    out += fmt::format("{:<6}{}: {}\n", word, c.name, c.reason);
  }
  if (failed > 0) {
    out += fmt::format("portwick doctor: {} of {} checks failed\n", failed, checks.size());
  } else {
    out += fmt::format("portwick doctor: all {} checks passed", checks.size() - skipped);
    out += skipped > 0 ? fmt::format(", {} skipped\n", skipped) : "\n";
  }
  return out;
}

std::string reportJSON(const std::vector<Check>& checks) {
  std::string out = allPassed(checks) ? R"({"ok":true,"checks":[)" : R"({"ok":false,"checks":[)";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"name":)";
    json::appendString(out, checks[i].name);
    out += R"(,"verdict":)";
    json::appendString(out, verdictWord(checks[i].verdict));
    out += R"(,"reason":)";
    json::appendString(out, checks[i].reason);
    out += '}';
  }
  out += "]}\n";
  return out;
}

Check clockCheck(const protocol::Timestamp& stamp, std::chrono::system_clock::time_point now,
                 std::chrono::seconds limit) {
  const auto edge = stamp.instant();
  if (!edge) return {"clock", Verdict::Skipped, "the edge's answer carries no time"};
  const std::chrono::duration<double> ahead = now - *edge;
  const double seconds = ahead.count();
  const std::string side = fmt::format("{:.3f} s {} the edge's", std::abs(seconds),
                                       seconds >= 0 ? "ahead of" : "behind");
  if (std::abs(seconds) <= std::chrono::duration<double>(limit).count()) {
    return {"clock", Verdict::OK, side};
  }
  return {"clock", Verdict::Failed,
          fmt::format("{}, more than {} s: set this machine's clock", side, limit.count())};
}

Check openFilesCheck(std::optional<std::uint64_t> limit, std::uint64_t least) {
  if (!limit) return {"open files", Verdict::Skipped, "this system sets no limit to check"};
  if (*limit == std::numeric_limits<std::uint64_t>::max()) {
    return {"open files", Verdict::OK, "no limit"};
  }
  if (*limit >= least) {
    return {"open files", Verdict::OK, fmt::format("{} may be open at once", *limit)};
  }
  return {"open files", Verdict::Failed,
          fmt::format("only {} may be open at once, and each forwarded TCP connection holds 2 "
                      "to 4: raise the limit (ulimit -n) to {} or more",
                      *limit, least)};
}

}  // namespace portwick::cli::doctor
