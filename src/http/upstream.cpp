#include "http/upstream.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "http/fields.hpp"
#include "net/host_port.hpp"

namespace portwick::http {

namespace {

constexpr std::string_view kForms = "a port, host:port, http://, https://, unix: or file: address";

bool startsWithFolded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// A port in 1..65535 from decimal digits alone.
bool goodPort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// host:port with a host and a good port; the reason it is not otherwise.
Result<std::string> hostAndPort(std::string_view text, std::string_view defaultPort) {
  std::string_view authority = text;
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  if (authority.find_first_of("/?#@") != std::string_view::npos) {
    return fail(
        fmt::format("{}: a local service is named by its host and port alone, without a "
                    "path, query or user",
                    quote(text)));
  }
  std::string host, port;
  auto split = net::splitHostPort(authority);
  if (split) {
    host = split->host;
    port = split->port;
  } else if (!defaultPort.empty() && authority.find(':') == std::string_view::npos) {
    host = authority;
    port = defaultPort;
  } else if (!defaultPort.empty() && authority.starts_with('[') && authority.ends_with(']')) {
    host = authority.substr(1, authority.size() - 2);
    port = defaultPort;
  } else {
    return fail(fmt::format("{} is not host:port", quote(text)));
  }
  if (host.empty()) return fail(fmt::format("{} names no host", quote(text)));
  if (!goodPort(port))
    return fail(fmt::format("{}: port {} is not in 1..65535", quote(text), port));
  return net::joinHostPort(host, port);
}

// What follows "unix:" or "file:": a path, "//" before an absolute one allowed.
Result<std::string> pathOf(std::string_view text, std::string_view rest) {
  if (rest.starts_with("///")) rest.remove_prefix(2);
  if (rest.empty()) return fail(fmt::format("{} names no path", quote(text)));
  return std::string(rest);
}

}  // namespace

std::string Upstream::text() const {
  switch (kind) {
    case UpstreamKind::HTTP:
      return address;
    case UpstreamKind::HTTPS:
      return "https://" + address;
    case UpstreamKind::Unix:
      return "unix:" + address;
    case UpstreamKind::Folder:
      break;
  }
  return "file:" + address;
}

std::string Upstream::named(std::string_view target) const {
  if (kind == UpstreamKind::HTTP) return quote(fmt::format("http://{}{}", address, target));
  if (kind == UpstreamKind::HTTPS) return quote(fmt::format("https://{}{}", address, target));
  return fmt::format("{} on {}", quote(target), text());
}

std::string_view Upstream::authority() const {
  return overTCP() ? std::string_view(address) : std::string_view("localhost");
}

bool looksLikeUpstreamURL(std::string_view text) {
  for (std::string_view scheme : {"http://", "https://", "unix:", "file:"}) {
    if (startsWithFolded(text, scheme)) return true;
  }
  return false;
}

Result<Upstream> parseUpstream(std::string_view text, std::string_view defaultHost) {
  Upstream out;
  if (startsWithFolded(text, "http://") || startsWithFolded(text, "https://")) {
    const bool tls = startsWithFolded(text, "https://");
    out.kind = tls ? UpstreamKind::HTTPS : UpstreamKind::HTTP;
    auto address = hostAndPort(text.substr(tls ? 8 : 7), tls ? "443" : "80");
    if (!address) return fail(std::move(address).error());
    out.address = std::move(*address);
    return out;
  }
  if (startsWithFolded(text, "unix:") || startsWithFolded(text, "file:")) {
    out.kind = startsWithFolded(text, "unix:") ? UpstreamKind::Unix : UpstreamKind::Folder;
    auto path = pathOf(text, text.substr(5));
    if (!path) return fail(std::move(path).error());
    out.address = std::move(*path);
    return out;
  }
  if (text.find("://") != std::string_view::npos) {
    return fail(fmt::format("{} is not {}", quote(text), kForms));
  }
  if (goodPort(text)) {
    out.address = net::joinHostPort(defaultHost, text);
    return out;
  }
  auto address = hostAndPort(text, "");
  if (!address) return fail(fmt::format("{} is not {}", quote(text), kForms));
  out.address = std::move(*address);
  return out;
}

}  // namespace portwick::http
