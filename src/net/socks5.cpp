/*
 * Builds the client's SOCKS5 messages and checks the proxy's replies as byte strings, leaving all
 * I/O to the caller. The order is greeting, chosenMethod on the answer, the password request and
 * its check only if that method was picked, then the connect request and connectReplyLength. No
 * state is kept between calls, so greeting and chosenMethod must be given the same password flag.
 */
#include "net/socks5.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

namespace portwick::net::socks5 {

namespace {

constexpr char kVersion = 0x05;
constexpr char kPasswordVersion = 0x01;
constexpr char kConnect = 0x01;
constexpr char kIPv4 = 0x01;
constexpr char kName = 0x03;
constexpr char kIPv6 = 0x04;

// Where char is signed, a byte above 127 would read as negative; the cast makes 0xff compare equal
// to 255 and a name length of 200 stay 200.
std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The reply codes of RFC 1928, in words.
std::string replyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return fmt::format("unknown reply code {}", code);
  }
}

}  // namespace

std::string greeting(bool withPassword) {
  // The second byte counts the methods after it: 05 02 00 02 with a password, 05 01 00 without.
  if (withPassword) return {kVersion, 2, static_cast<char>(kNoAuthentication), kUserPassword};
  return {kVersion, 1, static_cast<char>(kNoAuthentication)};
}

Result<std::uint8_t> chosenMethod(std::string_view reply, bool offeredPassword) {
  if (reply.size() != 2 || reply[0] != kVersion) return fail("not a SOCKS5 reply");
  const std::uint8_t method = byteAt(reply, 1);
  if (method == kNoAuthentication || (method == kUserPassword && offeredPassword)) return method;
  if (method == 0xff) {
    return fail(offeredPassword
                    ? "no acceptable authentication method"
                    : "no acceptable authentication method (the proxy URL has no user)");
  }
  return fail(fmt::format("unexpected authentication method {}", method));
}

Result<std::string> passwordRequest(std::string_view user, std::string_view password) {
  // Each length travels in a single byte, so 256 would wrap to 0 and the proxy would misread
  // everything after it.
  if (user.size() > 255 || password.size() > 255) {
    return fail("user or password longer than 255 bytes");
  }
  std::string out{kPasswordVersion, static_cast<char>(user.size())};
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

std::optional<Error> passwordRefusal(std::string_view reply) {
  if (reply.size() != 2 || reply[0] != kPasswordVersion || reply[1] != 0) {
    return Error("authentication failed");
  }
  return std::nullopt;
}

Result<std::string> connectRequest(std::string_view host, std::uint16_t port) {
  std::string out{kVersion, kConnect, 0};
  boost::system::error_code ec;
  // An error here is not a failure: it means that the host is no address literal and is sent as a
  // name.
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec && address.is_v4()) {
    out += kIPv4;
    for (const auto b : address.to_v4().to_bytes()) out += static_cast<char>(b);
  } else if (!ec) {
    out += kIPv6;
    for (const auto b : address.to_v6().to_bytes()) out += static_cast<char>(b);
  } else {
    if (host.empty() || host.size() > 255) {
      return fail(
          fmt::format("host name of {} bytes cannot be sent to a SOCKS5 proxy", host.size()));
    }
    out += kName;
    out += static_cast<char>(host.size());
    out += host;
  }
  // The port goes high byte first: 8080 (0x1F90) is sent as 1F 90.
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

Result<std::size_t> connectReplyLength(std::string_view first5) {
  if (first5.size() != 5 || first5[0] != kVersion) return fail("not a SOCKS5 reply");
  // A refusal is reported before the address type is looked at, so that type need not be valid in
  // a failed reply.
  if (const std::uint8_t code = byteAt(first5, 1); code != 0) return fail(replyText(code));
  // Version, reply, reserved, address type; the address; the port.
  switch (first5[3]) {
    case kIPv4:
      return 4 + 4 + 2;
    case kIPv6:
      return 4 + 16 + 2;
    case kName:
      // A name carries its own length in the fifth byte, which is why five bytes are needed:
      // length 11 gives 4 + 1 + 11 + 2 = 18, including the five already read.
      return 4 + 1 + std::size_t{byteAt(first5, 4)} + 2;
    default:
      return fail(fmt::format("unknown address type {} in the reply", byteAt(first5, 3)));
  }
}

}  // namespace portwick::net::socks5
