#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

// The messages of a SOCKS5 CONNECT (RFC 1928) with user and password (RFC 1929).
namespace portwick::net::socks5 {

inline constexpr std::uint8_t kNoAuthentication = 0x00;
inline constexpr std::uint8_t kUserPassword = 0x02;

// The greeting: offers no authentication, and user and password as well when
// `withPassword`.
std::string greeting(bool withPassword);

// The proxy's 2-byte choice of method: kNoAuthentication or kUserPassword (only when it was
// offered). Errors: "no acceptable authentication method" (with "(the proxy URL has no
// user)" when none was offered), "not a SOCKS5 reply", "unexpected authentication method N".
Result<std::uint8_t> chosenMethod(std::string_view reply, bool offeredPassword);

// The user and password request; fails when either is longer than 255 bytes.
Result<std::string> passwordRequest(std::string_view user, std::string_view password);

// The proxy's 2-byte answer to it: nothing when accepted, else "authentication failed".
std::optional<Error> passwordRefusal(std::string_view reply);

// The CONNECT request for `host` (an IPv4 or IPv6 address goes as an address, anything
// else as a name for the proxy to resolve) and `port`; fails when the name is longer than
// 255 bytes.
Result<std::string> connectRequest(std::string_view host, std::uint16_t port);

// From the first 5 bytes of the CONNECT reply: the length of the whole reply (its bound
// address is of variable length), or the proxy's refusal in words ("connection refused",
// "host unreachable", ...).
Result<std::size_t> connectReplyLength(std::string_view first5);

}  // namespace portwick::net::socks5
