/*
 * Turns the visitor's reported address into an endpoint and writes it, with the tunnel's public
 * address, as a PROXY protocol header. Both addresses in a header must be of one family, so
 * IPv4-mapped addresses are reduced to IPv4 first and the source's family then decides the layout.
 */
#include "net/proxy_protocol.hpp"

#include <fmt/format.h>

#include <charconv>

#include "net/host_port.hpp"

namespace portwick::net {

namespace ip = boost::asio::ip;
using ip::tcp;

namespace {

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// The destination written beside `source`: of the same family, the zero address when the
// tunnel's public address is not one of that family.
tcp::endpoint destinationFor(const tcp::endpoint& source, const std::optional<tcp::endpoint>& to) {
  const unsigned short port = to ? to->port() : 0;
  // The source is compared as given, so it should already be unmapped, as visitorEndpoint leaves
  // it; a mapped source would count as IPv6.
  if (to && unmapped(to->address()).is_v4() == source.address().is_v4()) {
    return {unmapped(to->address()), port};
  }
  if (source.address().is_v4()) return {ip::address_v4::any(), port};
  return {ip::address_v6::any(), port};
}

// High byte first, as the network order requires: 443 is written as 0x01, 0xBB.
void putPort(std::string& out, unsigned short port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

template <class Bytes>
void putBytes(std::string& out, const Bytes& bytes) {
  for (const unsigned char b : bytes) out.push_back(static_cast<char>(b));
}

}  // namespace

std::optional<tcp::endpoint> visitorEndpoint(std::string_view remote) {
  auto hp = splitHostPort(remote);
  if (!hp) return std::nullopt;
  boost::system::error_code ec;
  const auto address = ip::make_address(hp->host, ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  const auto [end, err] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || err != std::errc() || end != hp->port.data() + hp->port.size() ||
      port > 65535) {
    return std::nullopt;
  }
  return tcp::endpoint(unmapped(address), static_cast<unsigned short>(port));
}

std::string proxyProtocolHeader(int version, const std::optional<tcp::endpoint>& source,
                                const std::optional<tcp::endpoint>& destination) {
  if (version == 1) {
    if (!source) return "PROXY UNKNOWN\r\n";
    const tcp::endpoint to = destinationFor(*source, destination);
    return fmt::format("PROXY {} {} {} {} {}\r\n", source->address().is_v4() ? "TCP4" : "TCP6",
                       source->address().to_string(), to.address().to_string(), source->port(),
                       to.port());
  }
  static constexpr unsigned char kSignature[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  std::string out;
  // Sixteen fixed bytes and the longest address block, the IPv6 one.
  out.reserve(16 + 36);
  putBytes(out, kSignature);
  if (!source) {
    // LOCAL: the service uses the connection's own addresses; nothing follows.
    out += std::string_view("\x20\x00\x00\x00", 4);
    return out;
  }
  const tcp::endpoint to = destinationFor(*source, destination);
  const bool v4 = source->address().is_v4();
  out.push_back('\x21');                   // version 2, PROXY
  out.push_back(v4 ? '\x11' : '\x21');     // TCP over IPv4 or IPv6
  // Two 4-byte addresses and two 2-byte ports make 12; with 16-byte addresses they make 36.
  putPort(out, v4 ? 12 : 36);              // the length of the addresses that follow
  if (v4) {
    putBytes(out, source->address().to_v4().to_bytes());
    // to_v4 throws for an IPv6 address; destinationFor rules that out by matching the source's
    // family.
    putBytes(out, to.address().to_v4().to_bytes());
  } else {
    putBytes(out, source->address().to_v6().to_bytes());
    putBytes(out, to.address().to_v6().to_bytes());
  }
  putPort(out, source->port());
  putPort(out, to.port());
  return out;
}

}  // namespace portwick::net
