#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "net/proxy_url.hpp"

// The HTTP proxy's side of a connection: the CONNECT request and its reply head.
namespace portwick::net::connect {

// The longest reply head read from a proxy, interim heads before it included; a longer one
// fails the connection.
inline constexpr std::size_t kMaxReplyHead = 64 * 1024;

// The CONNECT request head for `target` (host:port, an IPv6 host in brackets), with the
// proxy's user and password as Basic credentials when it has a user.
std::string request(std::string_view target, const Proxy& proxy);

// Where the reply head at the start of `bytes` ends (just after its empty line, which may
// end in CR LF or LF alone), or nullopt while it is incomplete. The search starts at
// `from`: 0, or just after a line feed of the head, where an earlier search stopped.
std::optional<std::size_t> headEnd(std::string_view bytes, std::size_t from = 0);

// Whether a whole reply head is an interim answer (a 1xx status other than 101, such as
// "100 Continue"), which a final answer follows.
bool isInterim(std::string_view head);

// Reads a whole reply head: nothing when the proxy opened the tunnel (a 2xx status), else
// why not: "407 Proxy Authentication Required" (the status and the proxy's reason), or
// "malformed reply from the proxy" when the head has no HTTP status line.
std::optional<Error> refusal(std::string_view head);

}  // namespace portwick::net::connect
