#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/upstream.hpp"
#include "net/address_rules.hpp"
#include "setup/toml.hpp"
#include "tunnel/basic_auth.hpp"

// The keys of the tunnels file: what each tunnel's table may say, and what the top of the
// file says for the whole process. Each key is one row of a table (tunnel_keys.cpp) with
// the field it fills: a new tunnel option is a field here and a row there.
namespace portwick::setup {

// A place in the tunnels file, counted from 1; line 0: the file as a whole.
struct Position {
  std::uint32_t line = 0, column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A value as the file gives it, and where.
template <class T>
struct Given {
  T value;
  Position at;
};

// Where the local service is: a port alone (its host is the `host` key's, else the
// default) or a host and a port; or, for an http tunnel, an upstream's URL (https://,
// unix:, file:, http://), its paths as written.
struct LocalTarget {
  std::string host;  // empty: not given with the port
  std::uint16_t port = 0;
  std::optional<http::Upstream> upstream;  // a URL form: host and port are not used
};

// One [[tunnels.NAME.routes]] table.
struct RouteKeys {
  std::string path;  // as a route takes it: "/api" ("/api/" in the file), "/"
  LocalTarget local;
  bool strip = false;
  Position at;  // of the route's table
};

// `request-headers` or `response-headers`: { add = { NAME = VALUE }, remove = [NAME] }.
struct HeaderKeys {
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, std::string>> add;  // in the order of the file
};

// What one [tunnels.NAME] table says; at the top of the file, the keys that every tunnel
// shares (a tunnel's own key wins). Nothing: not given.
struct TunnelKeys {
  std::optional<Given<std::string>> kind;  // http, tcp, udp or minecraft
  std::optional<Given<LocalTarget>> local;
  std::optional<Given<std::string>> host;  // the local host, as --host
  std::optional<Given<std::string>> server;
  std::optional<Given<std::string>> token;
  std::optional<Given<std::string>> webURL;
  std::optional<Given<std::string>> app;
  std::optional<Given<std::string>> srvName;
  std::optional<Given<std::string>> srvService;
  std::optional<Given<std::string>> srvProto;
  std::optional<Given<std::string>> domain;
  std::optional<Given<bool>> enabled;
  // Who gets in: credentials (http), whether they go on to the service, the networks
  // allowed and denied; and the PROXY protocol version (tcp, minecraft).
  std::optional<Given<tunnel::BasicAuth>> basicAuth;
  std::optional<Given<bool>> passAuth;
  std::optional<Given<std::vector<net::AddressRange>>> allow;
  std::optional<Given<std::vector<net::AddressRange>>> deny;
  std::optional<Given<int>> proxyProtocol;
  // What an http tunnel reaches, and its rules.
  std::optional<Given<std::vector<RouteKeys>>> routes;
  std::optional<Given<std::string>> upstreamCA;
  std::optional<Given<bool>> upstreamInsecure;
  std::optional<Given<std::string>> hostHeader;
  std::optional<Given<HeaderKeys>> requestHeaders;
  std::optional<Given<HeaderKeys>> responseHeaders;
  std::optional<Given<bool>> compress;
  std::optional<Given<bool>> listing;
  std::optional<Given<bool>> dotfiles;
};

// The keys at the top of the file that belong to the process, not to a tunnel. An empty
// text turns the companion off, whatever the environment says.
struct ProcessKeys {
  std::optional<Given<std::string>> inspect;  // as PORTWICK_INSPECT
  std::optional<Given<std::string>> metrics;  // as PORTWICK_METRICS
  std::optional<Given<std::string>> log;      // as PORTWICK_LOG
};

// Reads a key's value into its field; the problem (without the key's name or place) when
// the value does not fit.
template <class Keys>
using ReadKey = std::optional<std::string> (*)(const toml::node& value, Keys& into);

// A problem inside a key's value (a table of tables), at its own place.
struct KeyProblem {
  Position at;
  std::string message;
};
// Reads a key whose value holds tables of its own, each problem at its place.
template <class Keys>
using ReadNestedKey = void (*)(const toml::node& value, Keys& into,
                               std::vector<KeyProblem>& problems);

struct TunnelKeyRule {
  std::string_view name;
  // The key may stand at the top of the file too, for every tunnel.
  bool shared;
  ReadKey<TunnelKeys> read;  // null for a key read by `nested`
  ReadNestedKey<TunnelKeys> nested = nullptr;
  // The key belongs to http tunnels alone.
  bool httpOnly = false;
};

struct ProcessKeyRule {
  std::string_view name;
  ReadKey<ProcessKeys> read;
};

std::span<const TunnelKeyRule> tunnelKeyRules();
std::span<const ProcessKeyRule> processKeyRules();

// The rule of key `name`; null when there is none.
const TunnelKeyRule* findTunnelKey(std::string_view name);
const ProcessKeyRule* findProcessKey(std::string_view name);

// The kinds a tunnel may have, as the file names them.
inline constexpr std::string_view kKinds[] = {"http", "tcp", "udp", "minecraft"};

}  // namespace portwick::setup
