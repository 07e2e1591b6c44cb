#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// Which visitors a tunnel lets in, by their address: networks to allow and to deny.
namespace portwick::net {

// One network ("203.0.113.0/24", "2001:db8::/32") or one address ("198.51.100.7").
struct AddressRange {
  boost::asio::ip::address network;  // its host bits cleared
  unsigned prefix = 0;               // bits that must match

  // Whether `a` lies in the range; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) counts as
  // its IPv4 address, and the other way round.
  bool contains(const boost::asio::ip::address& a) const;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// Parses a network or an address; fails with "invalid address or network "X"" or
// "prefix length N is longer than B bits".
Result<AddressRange> parseAddressRange(std::string_view text);

// The address of a visitor as the edge reports it: "a.b.c.d:port", "[v6]:port" or an address
// alone; nothing when it is none of them (empty, a name, garbage).
std::optional<boost::asio::ip::address> visitorAddress(std::string_view remote);

// Why a visitor is turned away, or kNone.
enum class AddressRefusal { kNone, kDeny, kNotAllowed, kUnknownAddress };

// The words a log line uses for a refusal: "deny", "not-allowed", "unknown-address".
std::string_view refusalReason(AddressRefusal r);

// The allow and deny lists of one tunnel. Deny wins over allow; with an allow list, only
// the visitors it names get in, and one whose address is unknown does not (closed by
// default); with neither list, every visitor does.
struct AddressRules {
  std::vector<AddressRange> allow;
  std::vector<AddressRange> deny;

  // Parses both lists; the first entry that does not parse fails them, naming its list:
  // "allow: invalid address or network "X"".
  static Result<AddressRules> parse(const std::vector<std::string>& allow,
                                    const std::vector<std::string>& deny);

  bool empty() const { return allow.empty() && deny.empty(); }
  AddressRefusal check(const std::optional<boost::asio::ip::address>& visitor) const;

  friend bool operator==(const AddressRules&, const AddressRules&) = default;
};

}  // namespace portwick::net
