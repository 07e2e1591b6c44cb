#include "net/proxy_env.hpp"

#include <fmt/format.h>

#include "net/host_port.hpp"
#include "net/no_proxy.hpp"
#include "net/proxy_tls.hpp"

namespace portwick::net {

ProxyEnvironment readProxyEnvironment(const std::function<const char*(const char*)>& lookup) {
  // The first of `names` that is set and not empty: (name, value).
  auto first =
      [&](std::initializer_list<const char*> names) -> std::pair<std::string, std::string> {
    for (const char* name : names) {
      const char* value = lookup(name);
      if (value != nullptr && *value != '\0') return {name, value};
    }
    return {};
  };
  ProxyEnvironment env;
  std::tie(env.variable, env.proxy) =
      first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  // Only the list's value is kept: unlike the proxy's, its variable name appears in no error.
  env.noProxy = first({"no_proxy", "NO_PROXY"}).second;
  return env;
}

Result<std::optional<Proxy>> proxyFor(const ProxyEnvironment& env, std::string_view addr) {
  if (env.variable.empty()) return std::nullopt;
  // A malformed address is left for the connect to report, as it is without a proxy.
  auto hp = splitHostPort(addr);
  const std::string host = !hp ? std::string(addr) : hp->host.empty() ? "localhost" : hp->host;
  if (noProxyMatches(env.noProxy, host)) return std::nullopt;
  auto proxy = parseProxyURL(env.proxy);
  if (!proxy) return fail(Error::wrap(env.variable, std::move(proxy).error()));
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace portwick::net
