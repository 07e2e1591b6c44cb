#include "net/address_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "net/host_port.hpp"

namespace portwick::net {

namespace ip = boost::asio::ip;

namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it carries; any other address as it is.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::optional<ip::address> addressOf(std::string_view text) {
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// The bytes of `a`, IPv4 in 4, IPv6 in 16.
std::vector<unsigned char> bytesOf(const ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

bool samePrefix(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                unsigned prefix) {
  for (std::size_t i = 0; i < a.size() && prefix > 0; ++i) {
    const unsigned bits = std::min(prefix, 8u);
    const unsigned mask = (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

}  // namespace

bool AddressRange::contains(const ip::address& a) const {
  const ip::address visitor = unmapped(a);
  if (visitor.is_v4() != network.is_v4()) return false;
  return samePrefix(bytesOf(network), bytesOf(visitor), prefix);
}

Result<AddressRange> parseAddressRange(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("invalid address or network {}", quote(text))); };
  const auto slash = text.find('/');
  auto address = addressOf(text.substr(0, slash));
  if (!address) return invalid();
  AddressRange range;
  range.network = unmapped(*address);
  // An IPv4-mapped network ("::ffff:10.0.0.0/104") is the IPv4 one it maps: its prefix
  // counts the 96 bits in front of the IPv4 address.
  const bool mapped = address->is_v6() && range.network.is_v4();
  const unsigned written = address->is_v4() ? 32 : 128;
  range.prefix = range.network.is_v4() ? 32 : 128;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    unsigned prefix = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) {
      return invalid();
    }
    if (prefix > written) {
      return fail(fmt::format("prefix length {} is longer than {} bits in {}", prefix, written,
                              quote(text)));
    }
    if (mapped && prefix < 96) {
      return fail(fmt::format("an IPv4-mapped network needs a prefix of at least 96 bits in {}",
                              quote(text)));
    }
    range.prefix = mapped ? prefix - 96 : prefix;
  }
  // The host bits go, so that equal networks compare equal.
  auto b = bytesOf(range.network);
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned from = static_cast<unsigned>(i) * 8;
    if (from + 8 <= range.prefix) continue;
    const unsigned keep = range.prefix > from ? range.prefix - from : 0;
    b[i] = static_cast<unsigned char>(b[i] & ((0xffu << (8 - keep)) & 0xffu));
  }
  if (range.network.is_v4()) {
    ip::address_v4::bytes_type v4{};
    std::copy(b.begin(), b.end(), v4.begin());
    range.network = ip::make_address_v4(v4);
  } else {
    ip::address_v6::bytes_type v6{};
    std::copy(b.begin(), b.end(), v6.begin());
    range.network = ip::make_address_v6(v6);
  }
  return range;
}

std::optional<ip::address> visitorAddress(std::string_view remote) {
  if (auto whole = addressOf(remote)) return unmapped(*whole);
  auto hp = splitHostPort(remote);
  if (!hp) return std::nullopt;
  auto a = addressOf(hp->host);
  if (!a) return std::nullopt;
  return unmapped(*a);
}

std::string_view refusalReason(AddressRefusal r) {
  switch (r) {
    case AddressRefusal::kDeny:
      return "deny";
    case AddressRefusal::kNotAllowed:
      return "not-allowed";
    case AddressRefusal::kUnknownAddress:
      return "unknown-address";
    case AddressRefusal::kNone:
      break;
  }
  return "";
}

Result<AddressRules> AddressRules::parse(const std::vector<std::string>& allow,
                                         const std::vector<std::string>& deny) {
  AddressRules rules;
  for (const auto& [list, into, name] :
       {std::tuple{&allow, &rules.allow, "allow"}, std::tuple{&deny, &rules.deny, "deny"}}) {
    for (const auto& entry : *list) {
      auto range = parseAddressRange(entry);
      if (!range) return fail(fmt::format("{}: {}", name, range.error().text()));
      into->push_back(*range);
    }
  }
  return rules;
}

AddressRefusal AddressRules::check(const std::optional<ip::address>& visitor) const {
  if (empty()) return AddressRefusal::kNone;
  if (!visitor) return allow.empty() ? AddressRefusal::kNone : AddressRefusal::kUnknownAddress;
  auto in = [&](const std::vector<AddressRange>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const AddressRange& r) { return r.contains(*visitor); });
  };
  if (in(deny)) return AddressRefusal::kDeny;
  if (!allow.empty() && !in(allow)) return AddressRefusal::kNotAllowed;
  return AddressRefusal::kNone;
}

}  // namespace portwick::net
