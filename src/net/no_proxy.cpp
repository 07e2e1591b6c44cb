/*
 * Decides whether a host is on a NO_PROXY list. The host is parsed once: if it reads as an IP
 * address, entries are compared with it as addresses or networks, otherwise as names, and the two
 * kinds never mix. The list is scanned in place, and the first matching entry ends the search.
 */
#include "net/no_proxy.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>
#include <string>

namespace portwick::net {

namespace {

namespace ip = boost::asio::ip;

// Folds ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view dropTrailingDot(std::string_view s) {
  return s.ends_with('.') ? s.substr(0, s.size() - 1) : s;
}

// A name entry: the host itself or a name under it.
bool nameMatches(std::string_view entry, std::string_view host) {
  entry = dropTrailingDot(entry);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (entry.size() == host.size()) return equalFolded(entry, host);
  return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
         equalFolded(entry, host.substr(host.size() - entry.size()));
}

// The address's bytes, in network order, and how many of them there are.
struct Bytes {
  std::array<unsigned char, 16> b{};
  std::size_t size = 0;
};

// nullopt is also how noProxyMatches() learns that a host is a name.
std::optional<Bytes> addressBytes(std::string_view text) {
  boost::system::error_code ec;
  const ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  Bytes out;
  if (a.is_v4()) {
    const auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), out.b.begin());
    out.size = v4.size();
  } else {
    const auto v6 = a.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), out.b.begin());
    out.size = v6.size();
  }
  return out;
}

// An address entry, "/bits" allowed, against the host's address.
bool addressMatches(std::string_view entry, const Bytes& host) {
  // Without "/bits" the whole address must match: 32 or 128 bits.
  std::size_t bits = host.size * 8;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The end must be reached too, or "8x" would pass as 8.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return false;
    entry = entry.substr(0, slash);
  }
  const auto net = addressBytes(entry);
  // Differing sizes mean differing families, which never match. The bound on bits also keeps the
  // indexes below within the address.
  if (!net || net->size != host.size || bits > host.size * 8) return false;
  const std::size_t whole = bits / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    if (net->b[i] != host.b[i]) return false;
  }
  if (const std::size_t rest = bits % 8; rest != 0) {
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((net->b[whole] & mask) != (host.b[whole] & mask)) return false;
  }
  return true;
}

}  // namespace

bool noProxyMatches(std::string_view list, std::string_view host) {
  // Only the whole list counts as the wildcard; a "*" among other entries is compared like any
  // other text.
  if (list == "*") return true;
  // Brackets come off first, because the address parser would not accept them.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  const std::optional<Bytes> address = addressBytes(host);
  if (!address) host = dropTrailingDot(host);

  std::size_t at = 0;
  while (at < list.size()) {
    const auto end = list.find_first_of(", \t", at);
    const std::string_view entry =
        list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A comma followed by a blank yields an empty entry, which is skipped.
    if (!entry.empty() && (address ? addressMatches(entry, *address) : nameMatches(entry, host))) {
      return true;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace portwick::net
