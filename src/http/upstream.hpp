#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "net/tls_context.hpp"

// Where an HTTP tunnel's requests go: a service over plain HTTP, over HTTPS or on a
// unix-domain socket, or a folder that the client serves itself.
namespace portwick::http {

enum class UpstreamKind { HTTP, HTTPS, Unix, Folder };

// One place requests go, with everything reaching it takes.
struct Upstream {
  UpstreamKind kind = UpstreamKind::HTTP;
  // host:port (an IPv6 host in brackets) for HTTP and HTTPS; the socket's or the folder's
  // path for the others.
  std::string address;
  net::TLSTrust trust;    // HTTPS: whom the service's certificate must convince
  bool listing = false;   // Folder: a folder without index.html is listed
  bool dotfiles = false;  // Folder: names that begin with "." are served
  auto operator<=>(const Upstream&) const = default;

  // As a tunnel's local address shows it: host:port for plain HTTP (as ever), else
  // "https://host:port", "unix:PATH" or "file:PATH".
  std::string text() const;
  // How a failed exchange names `target` there: the URL in quotes for a TCP service
  // ("\"https://localhost:8443/a\""), else the target in quotes and where it went
  // ("\"/a\" on unix:/run/app.sock").
  std::string named(std::string_view target) const;
  // The service's own host:port, which the Host rewrite rule names: the address of a TCP
  // service, "localhost" for a socket or a folder.
  std::string_view authority() const;
  // Whether requests go over TCP (plain or TLS).
  bool overTCP() const { return kind == UpstreamKind::HTTP || kind == UpstreamKind::HTTPS; }
};

// Reads one of the forms a tunnel's local service may take: a port alone ("3000", its host
// `defaultHost`), "host:port", "http://host[:port]", "https://host[:port]" (a "/" after the
// authority allowed; ports 80 and 443 by default), "unix:PATH" or "file:PATH" ("file://"
// before an absolute path too). Paths are taken as given. Fails with the reason, such as
// "\"ftp://x\" is not a port, host:port, http://, https://, unix: or file: address".
Result<Upstream> parseUpstream(std::string_view text, std::string_view defaultHost);

// Whether `text` is written in one of the URL forms (http://, https://, unix:, file:)
// rather than as a port or host:port.
bool looksLikeUpstreamURL(std::string_view text);

}  // namespace portwick::http
