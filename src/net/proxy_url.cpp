/*
 * Turns the text of a proxy URL into a Proxy, and a Proxy back into a form for messages. Parsing
 * consumes the text from the left: the scheme, then user and password, then host and port. That
 * order matters because a colon means something different in each piece.
 */
#include "net/proxy_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "common/url_escape.hpp"

namespace portwick::net {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

std::string_view schemeName(ProxyScheme s) {
  switch (s) {
    case ProxyScheme::HTTP:
      return "http";
    case ProxyScheme::HTTPS:
      return "https";
    case ProxyScheme::SOCKS5:
      return "socks5";
    case ProxyScheme::SOCKS5H:
      return "socks5h";
  }
  return "http";
}

// Compares with schemeName's spellings, so parsing and display cannot drift apart; `name` must
// already be in lower case.
std::optional<ProxyScheme> schemeFrom(std::string_view name) {
  for (const ProxyScheme s :
       {ProxyScheme::HTTP, ProxyScheme::HTTPS, ProxyScheme::SOCKS5, ProxyScheme::SOCKS5H}) {
    if (name == schemeName(s)) return s;
  }
  return std::nullopt;
}

// The user or password as the URL escapes it, decoded; the error does not show the text.
Result<std::string> decodeCredential(std::string_view s) {
  auto decoded = url::unescape(s, url::Part::UserPassword);
  if (!decoded) return fail("invalid URL escape in the proxy URL's user or password");
  return decoded;
}

}  // namespace

std::string Proxy::display() const {
  std::string out = fmt::format("{}://", schemeName(scheme));
  if (user) out += url::escape(*user, url::Part::UserPassword) + "@";
  // A host with a colon gets brackets, or its end would blur into the port: ::1 with 1080 prints
  // as [::1]:1080.
  if (host.find(':') != std::string::npos) {
    out += fmt::format("[{}]", host);
  } else {
    out += host;
  }
  return out + fmt::format(":{}", port);
}

Result<Proxy> parseProxyURL(std::string_view text) {
  Proxy p;
  std::string_view rest = text;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string name = lowerCase(text.substr(0, sep));
    const auto scheme = schemeFrom(name);
    if (!scheme) return fail(fmt::format("unsupported proxy scheme {}", quote(name)));
    p.scheme = *scheme;
    rest = text.substr(sep + 3);
  }
  // The authority ends where a path, query or fragment begins; those mean nothing here.
  rest = rest.substr(0, rest.find_first_of("/?#"));

  // The last @ ends the credentials, so u:p@q@host gives the password p@q and the host "host".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const auto colon = userinfo.find(':');
    // The first colon splits, so a password may contain more of them. Without one, colon is npos
    // and the whole text is the user; "@host" gives a user that is set but empty.
    auto user = decodeCredential(userinfo.substr(0, colon));
    if (!user) return fail(std::move(user).error());
    p.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = decodeCredential(userinfo.substr(colon + 1));
      if (!password) return fail(std::move(password).error());
      p.password = std::move(*password);
    }
    rest = rest.substr(at + 1);
  }

  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address in the proxy URL");
    // For [::1]:8080, close is 4: three characters from index 1 give ::1, and `after` is ":8080".
    p.host = std::string(rest.substr(1, close - 1));
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return fail("invalid port in the proxy URL");
    if (!after.empty()) port = after.substr(1);
  } else {
    // Without brackets the first colon ends the host, so a bare ::1 leaves it empty and is refused
    // below.
    const auto colon = rest.find(':');
    p.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (p.host.empty()) return fail("no host in the proxy URL");

  p.port = p.scheme == ProxyScheme::HTTPS ? 443 : 1080;
  // An empty port, as in "host:", keeps the default.
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses "80x", where from_chars stops early without an error. The range check
    // must precede the cast, which would turn 65616 into 80.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail("invalid port in the proxy URL");
    }
    p.port = static_cast<std::uint16_t>(value);
  }
  return p;
}

}  // namespace portwick::net
