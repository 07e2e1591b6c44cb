#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "net/proxy_url.hpp"

namespace portwick::net {

// The proxy variables that apply to the tunnel's connections, as read once at start.
struct ProxyEnvironment {
  std::string variable;  // the name of the variable that names the proxy; empty for none
  std::string proxy;     // its value
  std::string noProxy;   // the NO_PROXY list

  friend bool operator==(const ProxyEnvironment&, const ProxyEnvironment&) = default;
};

// Reads the variables through `lookup` (a null or empty value counts as unset) in curl's
// order for an https:// URL: the proxy from https_proxy, else HTTPS_PROXY, else all_proxy,
// else ALL_PROXY; the list from no_proxy, else NO_PROXY.
ProxyEnvironment readProxyEnvironment(const std::function<const char*(const char*)>& lookup);

// The proxy that connections to `addr` (host:port; an empty host is localhost) go through,
// or none: no variable names one, or NO_PROXY exempts the host (then the proxy's URL is
// not even read). Errors name the variable, never its value: "HTTPS_PROXY: unsupported
// proxy scheme \"ftp\"".
Result<std::optional<Proxy>> proxyFor(const ProxyEnvironment& env, std::string_view addr);

}  // namespace portwick::net
