/*
 * Dials an address directly or through a proxy and gives back a socket whose next byte is the
 * server's first. With a proxy, control runs from dialThrough, which puts the proxy's name on
 * errors, through the optional race against a timer, to viaProxy, which checks the address,
 * connects to the proxy and picks the handshake by scheme. The handshakes on the plain socket
 * write and read strictly in turn, and take only the bytes of each reply, since anything read past
 * it would be lost to the caller. Failures travel back as values, each layer adding its own
 * prefix.
 */
#include "net/proxy_dial.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <variant>

#include "net/dial.hpp"
#include "net/host_port.hpp"
#include "net/http_connect.hpp"
#include "net/proxy_tls.hpp"
#include "net/socks5.hpp"

namespace portwick::net {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// An I/O failure on the proxy's connection, in words.
std::string ioText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "the proxy closed the connection";
  return ec.message();
}

// `host` ready to stand before ":port".
std::string bracketed(std::string_view host) {
  // A colon can only mean an IPv6 address here, so "::1" becomes "[::1]". The host must come
  // without brackets, or it would get a second pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

// Takes the bytes by value so that they live in the coroutine's frame while the write is
// suspended. The count is dropped because async_write either sends everything or reports an error.
asio::awaitable<std::optional<Error>> writeAll(tcp::socket& s, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), as_tuple(use_awaitable));
  (void)n;
  if (ec) co_return Error(ioText(ec));
  co_return std::nullopt;
}

// A stream that ends before n bytes have come is an error, so a caller never sees a short string.
asio::awaitable<Result<std::string>> readExactly(tcp::socket& s, std::size_t n) {
  std::string bytes(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(bytes), as_tuple(use_awaitable));
  (void)got;
  if (ec) co_return fail(ioText(ec));
  co_return bytes;
}

// Reads the CONNECT reply head and not a byte more: whatever the proxy sends after it is
// the server's. The waiting bytes are looked at first and only the head's share is taken.
asio::awaitable<Result<std::string>> readReplyHead(tcp::socket& s) {
  std::string head;
  std::array<char, 4096> waiting{};
  std::size_t searched = 0;  // where the search for the head's end goes on, in `head`
  std::size_t total = 0;     // head bytes read, interim heads before this one included
  for (;;) {
    // Peeking leaves the bytes in the socket, so those past the head can stay there for the
    // caller.
    auto [ec, n] = co_await s.async_receive(asio::buffer(waiting), tcp::socket::message_peek,
                                            as_tuple(use_awaitable));
    if (ec) co_return fail(ioText(ec));
    const std::size_t before = head.size();
    head.append(waiting.data(), n);
    const auto end = connect::headEnd(head, searched);
    // Resuming after the last line feed, not at the end of the bytes, keeps an empty line findable
    // when it is split: if a read ends in CR LF CR, that last CR is searched again once its LF
    // arrives.
    if (const auto lf = head.rfind('\n'); !end && lf != std::string::npos) searched = lf + 1;
    // With 100 bytes held and 50 waiting, a head that ends at 130 takes 30 and leaves 20 in the
    // socket. Without an end all 50 are taken, or the next peek would return the same bytes at
    // once.
    const std::size_t take = end ? *end - before : n;
    head.resize(before + take);
    if (total + head.size() > connect::kMaxReplyHead) {
      co_return fail(fmt::format("reply head exceeds {} bytes", connect::kMaxReplyHead));
    }
    // Takes the peeked bytes out of the socket, writing them over their own copies in the head.
    // They have already arrived, so this does not wait for the proxy.
    auto [rec, got] = co_await asio::async_read(s, asio::buffer(head.data() + before, take),
                                                as_tuple(use_awaitable));
    (void)got;
    if (rec) co_return fail(ioText(rec));
    if (!end) continue;
    // An interim answer ("100 Continue") comes before the final one: read on past it.
    if (!connect::isInterim(head)) co_return head;
    total += head.size();
    head.clear();
    searched = 0;
  }
}

asio::awaitable<std::optional<Error>> httpConnect(tcp::socket& s, const Proxy& proxy,
                                                  const std::string& target) {
  auto wrap = [&](Error e) { return Error::wrap("CONNECT " + target, std::move(e)); };
  if (auto failed = co_await writeAll(s, connect::request(target, proxy))) {
    co_return wrap(std::move(*failed));
  }
  auto head = co_await readReplyHead(s);
  if (!head) co_return wrap(std::move(head).error());
  if (auto refused = connect::refusal(*head)) co_return wrap(std::move(*refused));
  co_return std::nullopt;
}

// The address that a socks5:// proxy is asked for: the first IPv4 address of `host`, or
// its first address when it has none.
asio::awaitable<Result<std::string>> resolveHere(const std::string& host) {
  boost::system::error_code ec;
  // An address literal is used as it stands, without a lookup.
  if (asio::ip::make_address(host, ec); !ec) co_return host;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, "", as_tuple(use_awaitable));
  if (rec) co_return fail(fmt::format("lookup {}: {}", host, rec.message()));
  if (results.empty()) co_return fail(fmt::format("lookup {}: no such host", host));
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint().address().to_string();
  }
  co_return results.begin()->endpoint().address().to_string();
}

asio::awaitable<std::optional<Error>> socksConnect(tcp::socket& s, const Proxy& proxy,
                                                   const std::string& host, std::uint16_t port,
                                                   const std::string& target) {
  auto socksError = [](Error e) { return Error::wrap("SOCKS5", std::move(e)); };
  std::string askFor = host;
  if (proxy.scheme == ProxyScheme::SOCKS5) {
    auto resolved = co_await resolveHere(host);
    if (!resolved) co_return std::move(resolved).error();
    askFor = std::move(*resolved);
  }
  // Built before the greeting goes out, so a host that cannot be put in a request fails before
  // anything is sent to the proxy.
  auto request = socks5::connectRequest(askFor, port);
  if (!request) co_return socksError(std::move(request).error());

  const bool withPassword = proxy.user.has_value();
  if (auto failed = co_await writeAll(s, socks5::greeting(withPassword))) {
    co_return socksError(std::move(*failed));
  }
  auto choice = co_await readExactly(s, 2);
  if (!choice) co_return socksError(std::move(choice).error());
  auto method = socks5::chosenMethod(*choice, withPassword);
  if (!method) co_return socksError(std::move(method).error());
  // The proxy decides whether the login takes place, even when a password was offered. The user is
  // dereferenced below, so chosenMethod must give this method only when withPassword is true.
  if (*method == socks5::kUserPassword) {
    auto login = socks5::passwordRequest(*proxy.user, proxy.password);
    if (!login) co_return socksError(std::move(login).error());
    if (auto failed = co_await writeAll(s, *login)) co_return socksError(std::move(*failed));
    auto answer = co_await readExactly(s, 2);
    if (!answer) co_return socksError(std::move(answer).error());
    if (auto refused = socks5::passwordRefusal(*answer)) co_return socksError(std::move(*refused));
  }

  auto connectError = [&](Error e) {
    return Error::wrap("SOCKS5 CONNECT " + target, std::move(e));
  };
  if (auto failed = co_await writeAll(s, *request)) co_return connectError(std::move(*failed));
  // The reply's length shows in its first bytes; read exactly that much.
  auto first = co_await readExactly(s, 5);
  if (!first) co_return connectError(std::move(first).error());
  auto length = socks5::connectReplyLength(*first);
  if (!length) co_return connectError(std::move(length).error());
  // The length covers the whole reply, the five bytes already read included: an IPv4 reply has 10,
  // so 5 remain. The bound address in it is not used, but must be read or it would pass for the
  // server's first bytes.
  auto rest = co_await readExactly(s, *length - first->size());
  if (!rest) co_return connectError(std::move(rest).error());
  co_return std::nullopt;
}

asio::awaitable<Result<tcp::socket>> viaProxy(Proxy proxy, std::string addr,
                                              std::chrono::seconds keepAlive) {
  auto hp = splitHostPort(addr);
  if (!hp) co_return fail(std::move(hp).error());
  // An address such as ":8080" has an empty host and means localhost, as seen from the proxy when
  // the proxy resolves names.
  const std::string host = hp->host.empty() ? "localhost" : hp->host;
  unsigned port = 0;
  // The whole port must be a number up to 65535: "80x" stops before the end, "70000" is too large,
  // and an empty port gives a parse error.
  const auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc{} || end != hp->port.data() + hp->port.size() || port > 65535) {
    co_return fail(fmt::format("address {}: invalid port", addr));
  }
  const std::string target = fmt::format("{}:{}", bracketed(host), port);

  auto socket =
      co_await dialTCP(fmt::format("{}:{}", bracketed(proxy.host), proxy.port), keepAlive);
  if (!socket) co_return socket;
  if (proxy.scheme == ProxyScheme::HTTPS) {
    // The socket returned here is not the one dialled: that one stays with the TLS session, and
    // the caller gets an end of a loopback pair.
    co_return co_await connectOverTLS(std::move(*socket), proxy, target, keepAlive);
  }
  std::optional<Error> failed;
  if (proxy.scheme == ProxyScheme::HTTP) {
    failed = co_await httpConnect(*socket, proxy, target);
  } else {
    failed = co_await socksConnect(*socket, proxy, host, static_cast<std::uint16_t>(port), target);
  }
  if (failed) co_return fail(std::move(*failed));
  co_return socket;
}

// viaProxy, within `limit` when there is one.
asio::awaitable<Result<tcp::socket>> viaProxyWithin(
    Proxy proxy, std::string addr, std::chrono::seconds keepAlive,
    std::optional<std::chrono::milliseconds> limit) {
  if (!limit) co_return co_await viaProxy(std::move(proxy), std::move(addr), keepAlive);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
  // Whichever finishes first cancels the other.
  auto first = co_await (viaProxy(std::move(proxy), addr, keepAlive) ||
                         timer.async_wait(as_tuple(use_awaitable)));
  // Index 1 means the timer finished first. A failed viaProxy is a value rather than an exception,
  // so it also wins the race and is reported at once. The address was copied into viaProxy, not
  // moved, because this message still needs it.
  if (first.index() == 1) co_return fail(fmt::format("dial tcp {}: i/o timeout", addr));
  co_return std::move(std::get<0>(first));
}

}  // namespace

// The proxy and the address refer to the caller's storage, and an awaitable starts only when
// awaited, so both must last until the call completes.
asio::awaitable<Result<tcp::socket>> dialThrough(const std::optional<Proxy>& proxy,
                                                 std::string_view addr,
                                                 std::chrono::seconds keepAlive,
                                                 std::optional<std::chrono::milliseconds> limit) {
  if (!proxy) co_return co_await dialTCP(addr, keepAlive, limit);
  const std::string name = "proxy " + proxy->display();
  auto socket = co_await viaProxyWithin(*proxy, std::string(addr), keepAlive, limit);
  if (!socket) co_return fail(Error::wrap(name, std::move(socket).error()));
  co_return socket;
}

}  // namespace portwick::net
