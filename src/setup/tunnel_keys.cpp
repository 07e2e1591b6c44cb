/*
 * Checks the TOML values of the tunnels file and stores each, with its position, in an optional
 * field of the key structs. Two constant tables tie a key's name to its reader, and most readers
 * take the field as a template parameter, so one function serves many keys. A reader returns
 * nothing when the value fits, else a message without the key's name; `routes` alone has a nested
 * reader, which gathers several problems at their own places. Some readers fill the field before
 * their last check, so the returned problem, not the field, tells whether a value is good.
 */
#include "setup/tunnel_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "http/fields.hpp"
#include "net/host_port.hpp"

namespace portwick::setup {

namespace {

// toml++ counts lines and columns from 1, as Position does, so they are taken over unshifted.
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

// For `token = 5` this gives "expected a string, not an integer"; the phrases of kindOf() bring
// their own article to fit here.
std::string notA(std::string_view wanted, const toml::node& n) {
  return fmt::format("expected {}, not {}", wanted, kindOf(n));
}

// A text key, any text; `Field` is its member of Keys.
template <class Keys, std::optional<Given<std::string>> Keys::*Field>
std::optional<std::string> readText(const toml::node& n, Keys& into) {
  // Nothing is converted: a number or a boolean without quotes is a problem, not a text.
  const auto* s = n.as_string();
  if (s == nullptr) return notA("a string", n);
  // An empty text is stored as given, which keeps it distinct from a key that is absent.
  into.*Field = Given<std::string>{s->get(), positionOf(n)};
  return std::nullopt;
}

// A text key that names something (an address, a host): never empty.
template <std::optional<Given<std::string>> TunnelKeys::*Field>
std::optional<std::string> readName(const toml::node& n, TunnelKeys& into) {
  if (auto problem = readText<TunnelKeys, Field>(n, into)) return problem;
  // readText() has filled the field by now, so an empty name leaves an empty value there beside
  // the problem.
  if ((into.*Field)->value.empty()) return "must not be empty";
  return std::nullopt;
}

std::optional<std::string> readKind(const toml::node& n, TunnelKeys& into) {
  if (auto problem = readText<TunnelKeys, &TunnelKeys::kind>(n, into)) return problem;
  const std::string& kind = into.kind->value;
  // The match is exact, so "HTTP" is refused. The message lists the kinds by hand: a new entry in
  // kKinds has to be added to it as well.
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
    return fmt::format("{} is not a kind of tunnel: http, tcp, udp or minecraft", quote(kind));
  }
  return std::nullopt;
}

// A port in 1..65535 from decimal digits alone.
std::optional<std::uint16_t> portNumber(std::string_view digits) {
  // At most five digits keep `v` at 99999 or less, so the sum cannot overflow and the range check
  // below sees the true number: "70000" is refused there. Leading zeros count as digits: "00080"
  // is 80, "000080" is refused for its length.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The normal form of a route's path: it begins with "/", has no query or fragment, and
// ends without "/" (but for "/" itself).
Result<std::string> routePath(std::string_view path) {
  if (!path.starts_with('/')) return fail(fmt::format("{} does not begin with \"/\"", quote(path)));
  if (path.find_first_of("?#") != std::string_view::npos) {
    return fail(fmt::format("{}: a route is a path, without a query or fragment", quote(path)));
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // All slashes at the end are gone but a lone one: "/api//" gives "/api", and "//" gives "/".
  // readRoutes() relies on this form to see two spellings of one path as the same route.
  return std::string(path);
}

// A local service: a port, "host:port", or an upstream's URL.
std::optional<std::string> readTarget(const toml::node& n, LocalTarget& target) {
  constexpr std::string_view kWanted = "a port (3000) or \"host:port\"";
  if (const auto* i = n.as_integer()) {
    // The range is checked on the 64-bit integer, before the cast: 65536 would otherwise become
    // port 0.
    if (i->get() < 1 || i->get() > 65535) {
      return fmt::format("port {} is not in 1..65535", i->get());
    }
    target.port = static_cast<std::uint16_t>(i->get());
  } else if (const auto* s = n.as_string()) {
    const std::string& text = s->get();
    // The forms are tried from the narrowest on: digits alone are a port, so "3000" means the same
    // as 3000. What portNumber() refuses goes on to the forms below and is reported by them.
    if (auto bare = portNumber(text)) {
      target.port = *bare;
    } else if (http::looksLikeUpstreamURL(text)) {
      auto upstream = http::parseUpstream(text, "");
      if (!upstream) return upstream.error().text();
      // Host and port keep their defaults here; a set `upstream` is what marks the URL form.
      target.upstream = std::move(*upstream);
    } else {
      auto split = net::splitHostPort(text);
      // The port part passes the same check as a bare one, so "localhost:0" and "localhost:http"
      // are refused, as is a port with an empty host before it.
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
  return std::nullopt;
}

std::optional<std::string> readLocal(const toml::node& n, TunnelKeys& into) {
  // Read into a local value first: a problem leaves `into.local` as it was.
  LocalTarget target;
  if (auto problem = readTarget(n, target)) return problem;
  into.local = Given<LocalTarget>{std::move(target), positionOf(n)};
  return std::nullopt;
}

// A true-or-false key; `Field` is its member.
template <std::optional<Given<bool>> TunnelKeys::*Field>
std::optional<std::string> readFlag(const toml::node& n, TunnelKeys& into) {
  // Only TOML's own true and false pass; "true" in quotes is a string and so a problem.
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
    // The texts before a bad entry are in `out` already, so after a problem the caller must drop
    // the list, as both callers here do. Entries are counted from 1 in the message: ["a", 5] gives
    // "entry 2: expected a string, not an integer".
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
    // The prefix is 11 characters long with its space; a text that begins otherwise is passed on
    // whole.
    if (why.starts_with("basic-auth ")) why.remove_prefix(11);
    return std::string(why);
  }
  into.basicAuth = Given<tunnel::BasicAuth>{std::move(*auth), positionOf(n)};
  return std::nullopt;
}

// All ranges are parsed before the field is set, so the first bad entry leaves it untouched. An
// empty array is stored as a given, empty list, which is not the same as an absent key.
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
  // Compared at full width, before the cast to int: 4294967297 would otherwise be cut to 1 and
  // pass.
  if (i->get() != 1 && i->get() != 2) {
    return fmt::format("version {} is not 1 or 2", i->get());
  }
  into.proxyProtocol = Given<int>{static_cast<int>(i->get()), positionOf(n)};
  return std::nullopt;
}

std::optional<std::string> readHostHeader(const toml::node& n, TunnelKeys& into) {
  // The type and the empty text are dealt with first; on success the field is set, which the next
  // line needs to read it.
  if (auto problem = readName<&TunnelKeys::hostHeader>(n, into)) return problem;
  if (!http::isValidFieldValue(into.hostHeader->value)) {
    return fmt::format("{} cannot stand in a Host field", quote(into.hostHeader->value));
  }
  return std::nullopt;
}

// A field name that requests and replies may carry.
std::optional<std::string> fieldNameProblem(std::string_view name) {
  if (http::isToken(name)) return std::nullopt;
  return fmt::format("{} is not a header field name", quote(name));
}

// { add = { NAME = VALUE, ... }, remove = [NAME, ...] }; `Field` is its member.
template <std::optional<Given<HeaderKeys>> TunnelKeys::*Field>
std::optional<std::string> readHeaderRules(const toml::node& n, TunnelKeys& into) {
  constexpr std::string_view kWanted = "a table: { add = { NAME = \"VALUE\" }, remove = [NAME] }";
  const auto* table = n.as_table();
  if (table == nullptr) return notA(kWanted, n);
  // Filled apart from `into`, so that a problem in either list stores none of the rules. An empty
  // table is stored as rules that do nothing.
  HeaderKeys rules;
  for (const auto& [key, value] : *table) {
    if (key.str() == "add") {
      const auto* added = value.as_table();
      if (added == nullptr) return "add: " + notA("a table of NAME = \"VALUE\"", value);
      // Each field travels with the position of its value until it is sorted; `rules.add` has no
      // room for positions.
      std::vector<std::pair<Position, std::pair<std::string, std::string>>> inOrder;
      for (const auto& [name, text] : *added) {
        if (auto problem = fieldNameProblem(name.str())) return "add: " + *problem;
        const auto* v = text.as_string();
        if (v == nullptr) return fmt::format("add: {}: {}", name.str(), notA("a string", text));
        if (!http::isValidFieldValue(v->get())) {
          return fmt::format("add: {}: a control character in the value", name.str());
        }
        inOrder.push_back({positionOf(text), {std::string(name.str()), v->get()}});
      }
      // A table keeps its keys sorted: the fields go in the order of the file.
      std::sort(inOrder.begin(), inOrder.end(), [](const auto& a, const auto& b) {
        // With { X-B = "1", X-A = "2" } on one line the table yields X-A first; the lines tie, and
        // the smaller column puts X-B back in front.
        return a.first.line != b.first.line ? a.first.line < b.first.line
                                            : a.first.column < b.first.column;
      });
      for (auto& [at, field] : inOrder) rules.add.push_back(std::move(field));
    } else if (key.str() == "remove") {
      const auto* removed = value.as_array();
      if (removed == nullptr) return "remove: " + notA("an array of names", value);
      for (const auto& name : *removed) {
        const auto* v = name.as_string();
        if (v == nullptr) return "remove: " + notA("a name", name);
        if (auto problem = fieldNameProblem(v->get())) return "remove: " + *problem;
        // An array keeps the order of the file, so no sort is needed; a repeated name is stored
        // twice.
        rules.remove.push_back(v->get());
      }
    } else {
      return fmt::format("unknown key {}: add or remove", quote(key.str()));
    }
  }
  into.*Field = Given<HeaderKeys>{std::move(rules), positionOf(n)};
  return std::nullopt;
}

// [[tunnels.NAME.routes]] tables: path, local and strip each.
void readRoutes(const toml::node& n, TunnelKeys& into, std::vector<KeyProblem>& problems) {
  const auto* array = n.as_array();
  // An empty array is refused here too, since toml++ does not count it as an array of tables. Past
  // this check every entry is a table, so as_table() below cannot be null.
  if (array == nullptr || !array->is_array_of_tables()) {
    problems.push_back(
        {positionOf(n), "expected tables [[tunnels.NAME.routes]] with path and local"});
    return;
  }
  std::vector<RouteKeys> routes;
  for (const auto& entry : *array) {
    const toml::table& table = *entry.as_table();
    RouteKeys r;
    r.at = positionOf(table);
    bool hasPath = false, hasLocal = false, good = true;
    // Notes a problem and marks the route as bad, but reading goes on, so one pass reports all the
    // wrong keys of a route.
    auto problem = [&](const toml::node& at, std::string message) {
      problems.push_back({positionOf(at), std::move(message)});
      good = false;
    };
    for (const auto& [key, value] : table) {
      const std::string name(key.str());
      if (name == "path") {
        // Set before the value is checked: a path of the wrong form is reported once, not again as
        // a missing one. `hasLocal` works the same way.
        hasPath = true;
        const auto* text = value.as_string();
        Result<std::string> path =
            text != nullptr ? routePath(text->get()) : fail(notA("a string", value));
        if (!path) {
          problem(value, "path: " + path.error().text());
        } else {
          r.path = std::move(*path);
        }
      } else if (name == "local") {
        hasLocal = true;
        if (auto wrong = readTarget(value, r.local)) problem(value, "local: " + *wrong);
      } else if (name == "strip") {
        const auto* b = value.as_boolean();
        if (b == nullptr) {
          problem(value, "strip: " + notA("true or false", value));
        } else {
          r.strip = b->get();
        }
      } else {
        // Reported at the key, since its name is what is wrong; problem() would place it at the
        // value.
        problems.push_back(
            {Position{static_cast<std::uint32_t>(key.source().begin.line),
                      static_cast<std::uint32_t>(key.source().begin.column)},
             fmt::format("unknown key {} in a route: path, local or strip", quote(name))});
        good = false;
      }
    }
    if (!hasPath || !hasLocal) {
      // One message at most: an empty route table is told that it needs a path, and the missing
      // local shows once the path is there.
      problems.push_back({r.at, fmt::format("a route needs {}", !hasPath ? "a path" : "a local")});
      good = false;
    }
    // A bad route is neither stored nor compared with later ones, so a second route for its path
    // is not reported as a repeat.
    if (!good) continue;
    // Paths are compared in their normal form: "/api/" after "/api" is a second route for the same
    // path.
    const auto same = std::find_if(routes.begin(), routes.end(),
                                   [&](const RouteKeys& o) { return o.path == r.path; });
    // The first route stays and the later one is dropped, with a problem at its own table that
    // points to the first one's line.
    if (same != routes.end()) {
      problems.push_back({r.at, fmt::format("a second route for {} (the first is at line {})",
                                            quote(r.path), same->at.line)});
      continue;
    }
    routes.push_back(std::move(r));
  }
  // Set even when some routes were dropped: the field then holds the good ones, and only
  // `problems` tells that others were not.
  into.routes = Given<std::vector<RouteKeys>>{std::move(routes), positionOf(n)};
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
    TunnelKeyRule{"enabled", false, readFlag<&TunnelKeys::enabled>},
    TunnelKeyRule{"routes", false, nullptr, readRoutes, true},
    TunnelKeyRule{"upstream-ca", false, readName<&TunnelKeys::upstreamCA>, nullptr, true},
    TunnelKeyRule{"upstream-insecure", false, readFlag<&TunnelKeys::upstreamInsecure>, nullptr,
                  true},
    TunnelKeyRule{"host-header", false, readHostHeader, nullptr, true},
    TunnelKeyRule{"request-headers", false, readHeaderRules<&TunnelKeys::requestHeaders>, nullptr,
                  true},
    TunnelKeyRule{"response-headers", false, readHeaderRules<&TunnelKeys::responseHeaders>, nullptr,
                  true},
    TunnelKeyRule{"compress", false, readFlag<&TunnelKeys::compress>, nullptr, true},
    TunnelKeyRule{"listing", false, readFlag<&TunnelKeys::listing>, nullptr, true},
    TunnelKeyRule{"dotfiles", false, readFlag<&TunnelKeys::dotfiles>, nullptr, true},
    TunnelKeyRule{"basic-auth", false, readBasicAuth},
    TunnelKeyRule{"pass-auth", false, readFlag<&TunnelKeys::passAuth>},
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

// The spans, like the pointers from the two searches below, refer to constant arrays that live as
// long as the program, so callers may keep them.
std::span<const TunnelKeyRule> tunnelKeyRules() { return kTunnelKeys; }
std::span<const ProcessKeyRule> processKeyRules() { return kProcessKeys; }

// The name must match exactly, case included. A row is found whether or not it is `shared`:
// whether the key may stand where it was found is for the caller to check.
const TunnelKeyRule* findTunnelKey(std::string_view name) {
  for (const auto& rule : kTunnelKeys) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

// The two tables have no name in common, so `inspect`, `metrics` and `log` are found here alone
// and are unknown as keys of a tunnel.
const ProcessKeyRule* findProcessKey(std::string_view name) {
  for (const auto& rule : kProcessKeys) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

}  // namespace portwick::setup
