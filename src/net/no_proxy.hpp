#pragma once

#include <string_view>

namespace portwick::net {

// Whether the NO_PROXY list `list` sends connections to `host` (a name, or an IPv4 or
// IPv6 address, brackets allowed) past the proxy, as curl reads the list:
//   - the whole list "*" matches every host;
//   - entries are separated by commas and blanks;
//   - a name matches itself and every name under it, in any case, whatever the port:
//     "example.com" and ".example.com" both match example.com and www.example.com, not
//     notexample.com; one trailing dot on either side is ignored;
//   - an address matches an address host only, as an address (::1 is 0:0::1), and with
//     "/bits" the whole network ("127.0.0.0/8"; "/0" the whole family); a name never
//     matches an address, so "localhost" does not cover 127.0.0.1.
bool noProxyMatches(std::string_view list, std::string_view host);

}  // namespace portwick::net
