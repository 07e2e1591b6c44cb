#include "setup/tunnel_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "net/host_port.hpp"

namespace portwick::setup {

namespace {

Position positionOf(const toml::node& n) {
  const auto& at = n.source().begin;
  return {static_cast<std::uint32_t>(at.line), static_cast<std::uint32_t>(at.column)};
}

std::string_view kindOf(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number with a fraction";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string notA(std::string_view wanted, const toml::node& n) {
  return fmt::format("expected {}, not {}", wanted, kindOf(n));
}

// A text key, any text; `Field` is its member of Keys.
template <class Keys, std::optional<Given<std::string>> Keys::*Field>
std::optional<std::string> readText(const toml::node& n, Keys& into) {
  const auto* s = n.as_string();
  if (s == nullptr) return notA("a string", n);
  into.*Field = Given<std::string>{s->get(), positionOf(n)};
  return std::nullopt;
}

// A text key that names something (an address, a host): never empty.
template <std::optional<Given<std::string>> TunnelKeys::*Field>
std::optional<std::string> readName(const toml::node& n, TunnelKeys& into) {
  if (auto problem = readText<TunnelKeys, Field>(n, into)) return problem;
  if ((into.*Field)->value.empty()) return "must not be empty";
  return std::nullopt;
}

std::optional<std::string> readKind(const toml::node& n, TunnelKeys& into) {
  if (auto problem = readText<TunnelKeys, &TunnelKeys::kind>(n, into)) return problem;
  const std::string& kind = into.kind->value;
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
    return fmt::format("{} is not a kind of tunnel: http, tcp, udp or minecraft", quote(kind));
  }
  return std::nullopt;
}

// A port in 1..65535 from decimal digits alone.
std::optional<std::uint16_t> portNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::string> readLocal(const toml::node& n, TunnelKeys& into) {
  constexpr std::string_view kWanted = "a port (3000) or \"host:port\"";
  LocalTarget target;
  if (const auto* i = n.as_integer()) {
    if (i->get() < 1 || i->get() > 65535) {
      return fmt::format("port {} is not in 1..65535", i->get());
    }
    target.port = static_cast<std::uint16_t>(i->get());
  } else if (const auto* s = n.as_string()) {
    const std::string& text = s->get();
    if (auto bare = portNumber(text)) {
      target.port = *bare;
    } else {
      auto split = net::splitHostPort(text);
      auto port = split ? portNumber(split->port) : std::nullopt;
      if (!split || !port || split->host.empty()) {
        return fmt::format("{} is not {}", quote(text), kWanted);
      }
      target.host = split->host;
      target.port = *port;
    }
  } else {
    return notA(kWanted, n);
  }
  into.local = Given<LocalTarget>{std::move(target), positionOf(n)};
  return std::nullopt;
}

template <std::optional<Given<bool>> TunnelKeys::*Field>
std::optional<std::string> readBool(const toml::node& n, TunnelKeys& into) {
  const auto* b = n.as_boolean();
  if (b == nullptr) return notA("true or false", n);
  into.*Field = Given<bool>{b->get(), positionOf(n)};
  return std::nullopt;
}

// An array of texts; the problem names the first element that is none.
std::optional<std::string> textList(const toml::node& n, std::vector<std::string>& out) {
  const auto* a = n.as_array();
  if (a == nullptr) return notA("an array of strings", n);
  for (std::size_t i = 0; i < a->size(); ++i) {
    const toml::node& item = (*a)[i];
    const auto* s = item.as_string();
    if (s == nullptr) return fmt::format("entry {}: {}", i + 1, notA("a string", item));
    out.push_back(s->get());
  }
  return std::nullopt;
}

std::optional<std::string> readBasicAuth(const toml::node& n, TunnelKeys& into) {
  std::vector<std::string> entries;
  if (auto problem = textList(n, entries)) return problem;
  auto auth = tunnel::BasicAuth::parse(entries);
  if (!auth) {
    // Its text names the key already: "basic-auth entry 2 (user ...)".
    std::string_view why = auth.error().text();
    if (why.starts_with("basic-auth ")) why.remove_prefix(11);
    return std::string(why);
  }
  into.basicAuth = Given<tunnel::BasicAuth>{std::move(*auth), positionOf(n)};
  return std::nullopt;
}

template <std::optional<Given<std::vector<net::AddressRange>>> TunnelKeys::*Field>
std::optional<std::string> readNetworks(const toml::node& n, TunnelKeys& into) {
  std::vector<std::string> entries;
  if (auto problem = textList(n, entries)) return problem;
  std::vector<net::AddressRange> ranges;
  for (const auto& e : entries) {
    auto range = net::parseAddressRange(e);
    if (!range) return range.error().text();
    ranges.push_back(*range);
  }
  into.*Field = Given<std::vector<net::AddressRange>>{std::move(ranges), positionOf(n)};
  return std::nullopt;
}

std::optional<std::string> readProxyProtocol(const toml::node& n, TunnelKeys& into) {
  const auto* i = n.as_integer();
  if (i == nullptr) return notA("1 or 2", n);
  if (i->get() != 1 && i->get() != 2) {
    return fmt::format("version {} is not 1 or 2", i->get());
  }
  into.proxyProtocol = Given<int>{static_cast<int>(i->get()), positionOf(n)};
  return std::nullopt;
}

// Every key of a tunnel's table. `shared`: also at the top of the file, for every tunnel.
constexpr std::array kTunnelKeys{
    TunnelKeyRule{"kind", false, readKind},
    TunnelKeyRule{"local", false, readLocal},
    TunnelKeyRule{"host", true, readName<&TunnelKeys::host>},
    TunnelKeyRule{"server", true, readName<&TunnelKeys::server>},
    TunnelKeyRule{"token", true, readText<TunnelKeys, &TunnelKeys::token>},
    TunnelKeyRule{"web-url", true, readName<&TunnelKeys::webURL>},
    TunnelKeyRule{"app", false, readText<TunnelKeys, &TunnelKeys::app>},
    TunnelKeyRule{"srv-name", false, readText<TunnelKeys, &TunnelKeys::srvName>},
    TunnelKeyRule{"srv-service", false, readText<TunnelKeys, &TunnelKeys::srvService>},
    TunnelKeyRule{"srv-proto", false, readText<TunnelKeys, &TunnelKeys::srvProto>},
    TunnelKeyRule{"domain", false, readText<TunnelKeys, &TunnelKeys::domain>},
    TunnelKeyRule{"enabled", false, readBool<&TunnelKeys::enabled>},
    TunnelKeyRule{"basic-auth", false, readBasicAuth},
    TunnelKeyRule{"pass-auth", false, readBool<&TunnelKeys::passAuth>},
    TunnelKeyRule{"allow", false, readNetworks<&TunnelKeys::allow>},
    TunnelKeyRule{"deny", false, readNetworks<&TunnelKeys::deny>},
    TunnelKeyRule{"proxy-protocol", false, readProxyProtocol},
};

// The keys of the process, at the top of the file only.
constexpr std::array kProcessKeys{
    ProcessKeyRule{"inspect", readText<ProcessKeys, &ProcessKeys::inspect>},
    ProcessKeyRule{"metrics", readText<ProcessKeys, &ProcessKeys::metrics>},
    ProcessKeyRule{"log", readText<ProcessKeys, &ProcessKeys::log>},
};

}  // namespace

std::span<const TunnelKeyRule> tunnelKeyRules() { return kTunnelKeys; }
std::span<const ProcessKeyRule> processKeyRules() { return kProcessKeys; }

const TunnelKeyRule* findTunnelKey(std::string_view name) {
  for (const auto& rule : kTunnelKeys) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

const ProcessKeyRule* findProcessKey(std::string_view name) {
  for (const auto& rule : kProcessKeys) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

}  // namespace portwick::setup
