#include "cli/tunnel_plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "account/custom_domain.hpp"
#include "cli/commands.hpp"
#include "cli/defaults.hpp"
#include "cli/flags.hpp"
#include "common/text.hpp"
#include "net/host_port.hpp"
#include "net/proxy_env.hpp"
#include "observe/metrics_server.hpp"
#include "platform/config_dir.hpp"
#include "platform/paths.hpp"
#include "setup/tunnels_file.hpp"

namespace portwick::cli {

namespace {

using setup::Given;
using setup::Position;

// The value of the first key given, else `fallback`.
std::string firstOf(const std::optional<Given<std::string>>& own,
                    const std::optional<Given<std::string>>& shared, const std::string& fallback) {
  if (own) return own->value;
  if (shared) return shared->value;
  return fallback;
}

// The settings that the tunnels file leaves to the environment, the stored settings and the
// defaults, as the tunnel commands work them out.
CommandSettings settingsWithoutFlags(const account::StoredConfig& stored) {
  CommandSettings settings;
  FlagSet unused("start");
  bindSettingFlags(
      unused, settings, stored,
      {SettingFlag::Server, SettingFlag::WebURL, SettingFlag::Token, SettingFlag::LocalHost,
       SettingFlag::Inspect, SettingFlag::Log, SettingFlag::LogQuery, SettingFlag::Metrics});
  return settings;
}

class Planner {
 public:
  Planner(const setup::TunnelsFile& file, CommandSettings settings)
      : file_(file), settings_(std::move(settings)) {}

  setup::Reloaded plan(const std::vector<std::string>& names) {
    setup::RunPlan out;
    shared(out.shared);
    for (const setup::TunnelTable& t : file_.tunnels) {
      const bool named = std::find(names.begin(), names.end(), t.name) != names.end();
      const bool enabled = !t.keys.enabled || t.keys.enabled->value;
      out.tunnels.push_back(tunnel(t, names.empty() ? enabled : named));
    }
    for (const auto& name : names) {
      const auto known = std::find_if(file_.tunnels.begin(), file_.tunnels.end(),
                                      [&](const setup::TunnelTable& t) { return t.name == name; });
      if (known == file_.tunnels.end()) {
        errors_.push_back(fmt::format("{}: no tunnel named {}", file_.path, quote(name)));
      }
    }
    setup::Reloaded r;
    if (errors_.empty()) r.plan = std::move(out);
    r.errors = std::move(errors_);
    return r;
  }

 private:
  void problem(Position at, std::string_view message) {
    errors_.push_back(setup::describeProblem(file_.path, at, message));
  }

  // A companion's key: its value when the file has it (empty: off), else its variable's.
  static std::string companion(const std::optional<Given<std::string>>& key,
                               const std::string& variable) {
    return key ? key->value : variable;
  }

  void shared(setup::SharedPlan& into) {
    const setup::ProcessKeys& p = file_.process;
    const std::string log = companion(p.log, settings_.log);
    const std::string source =
        p.log ? setup::describeProblem(file_.path, p.log->at, "log") : "PORTWICK_LOG";
    auto target = observe::logTarget(log.c_str(), p.log ? "log" : "PORTWICK_LOG");
    if (!target) {
      if (p.log) {
        problem(p.log->at, target.error().text());
      } else {
        errors_.push_back(target.error().text());
      }
    } else {
      into.log = *target;
    }
    into.logSource = source;
    into.keepQuery = settings_.logQuery == "1";
    // A value that is no address: said at the file's key, or as the variable's.
    auto report = [&](const std::optional<Given<std::string>>& key, const Error& e) {
      if (key) {
        problem(key->at, e.text());
      } else {
        errors_.push_back(e.text());
      }
    };
    auto metrics = observe::metricsAddress(companion(p.metrics, settings_.metrics).c_str(),
                                           p.metrics ? "metrics" : "PORTWICK_METRICS");
    if (metrics) {
      into.metrics = *metrics;
    } else {
      report(p.metrics, metrics.error());
    }
    auto inspect = inspect::addressFromSetting(companion(p.inspect, settings_.inspect).c_str(),
                                               p.inspect ? "inspect" : "PORTWICK_INSPECT");
    if (inspect) {
      into.inspect = *inspect;
    } else {
      report(p.inspect, inspect.error());
    }
  }

  setup::TunnelPlan tunnel(const setup::TunnelTable& t, bool run) {
    const setup::TunnelKeys& k = t.keys;
    const setup::TunnelKeys& s = file_.shared;
    setup::TunnelPlan plan;
    plan.name = t.name;
    plan.kind = k.kind->value;
    plan.run = run;
    tunnel::Config& cfg = plan.cfg;
    const bool minecraft = plan.kind == "minecraft";
    cfg.Proto = minecraft ? "tcp" : plan.kind;
    const setup::LocalTarget& local = k.local->value;
    const std::string host =
        local.host.empty() ? firstOf(k.host, s.host, settings_.localHost) : local.host;
    cfg.LocalAddr = net::joinHostPort(host, std::to_string(local.port));
    cfg.ServerAddr = firstOf(k.server, s.server, settings_.server);
    cfg.Token = firstOf(k.token, s.token, settings_.token);
    cfg.WebURL = firstOf(k.webURL, s.webURL, settings_.webURL);
    cfg.AppProfile = k.app && !k.app->value.empty() ? k.app->value : (minecraft ? "minecraft" : "");
    cfg.SRVName = k.srvName ? k.srvName->value : "";
    std::tie(cfg.SRVService, cfg.SRVProto) =
        resolveSRVProfile(cfg.AppProfile, k.srvService ? k.srvService->value : "",
                          k.srvProto ? k.srvProto->value : "tcp");
    cfg.CustomDomain = k.domain ? k.domain->value : "";
    if (k.basicAuth) cfg.Auth = k.basicAuth->value;
    cfg.PassAuth = k.passAuth && k.passAuth->value;
    if (k.allow) cfg.Addresses.allow = k.allow->value;
    if (k.deny) cfg.Addresses.deny = k.deny->value;
    cfg.ProxyProtocol = k.proxyProtocol ? k.proxyProtocol->value : 0;
    if (plan.kind == "http") reach(k, host, cfg);
    if (!run) return plan;
    if (cfg.Token.empty()) {
      problem(t.at, fmt::format("tunnel {}: token is required: a token key, PORTWICK_TOKEN or "
                                "portwick login",
                                quote(t.name)));
    }
    auto proxy = proxyForServer(cfg.ServerAddr);
    if (!proxy) {
      errors_.push_back(proxy.error().text());
    } else {
      cfg.Proxy = std::move(*proxy);
    }
    return plan;
  }

  // A path of the file as it is meant: one that is not absolute lies in the file's folder.
  std::string inFileFolder(const std::string& path) const {
    const auto p = platform::pathFromUtf8(path);
    if (p.is_absolute()) return path;
    std::error_code ec;
    const auto folder = std::filesystem::absolute(platform::pathFromUtf8(file_.path), ec);
    return platform::utf8FromPath((folder.parent_path() / p).lexically_normal());
  }

  // The upstream that `local` names for the tunnel with keys `k` (a port's host: `host`).
  http::Upstream upstreamOf(const setup::LocalTarget& local, const setup::TunnelKeys& k,
                            const std::string& host) const {
    http::Upstream u;
    if (local.upstream) {
      u = *local.upstream;
      if (!u.overTCP()) u.address = inFileFolder(u.address);
    } else {
      u.address =
          net::joinHostPort(local.host.empty() ? host : local.host, std::to_string(local.port));
    }
    return withTunnelOptions(std::move(u), k.upstreamCA ? inFileFolder(k.upstreamCA->value) : "",
                             k.upstreamInsecure && k.upstreamInsecure->value,
                             k.listing && k.listing->value, k.dotfiles && k.dotfiles->value);
  }

  // What the http tunnel with keys `k` reaches besides its local address, and its rules.
  void reach(const setup::TunnelKeys& k, const std::string& host, tunnel::Config& cfg) const {
    tunnel::HTTPReach& r = cfg.Reach;
    const http::Upstream own = upstreamOf(k.local->value, k, host);
    if (k.local->value.upstream) cfg.LocalAddr = own.text();
    // http:// is the plain local address it always was.
    if (own.kind != http::UpstreamKind::HTTP) r.upstream = own;
    if (k.routes) {
      for (const setup::RouteKeys& route : k.routes->value) {
        r.routes.push_back({route.path, upstreamOf(route.local, k, host), route.strip});
      }
      tunnel::sortRoutes(r.routes);
    }
    if (k.hostHeader) r.hostHeader = k.hostHeader->value;
    if (k.requestHeaders)
      r.requestHeaders = {k.requestHeaders->value.remove, k.requestHeaders->value.add};
    if (k.responseHeaders) {
      r.responseHeaders = {k.responseHeaders->value.remove, k.responseHeaders->value.add};
    }
    r.compress = k.compress && k.compress->value;
  }

  const setup::TunnelsFile& file_;
  CommandSettings settings_;
  std::vector<std::string> errors_;
};

}  // namespace

http::Upstream withTunnelOptions(http::Upstream u, std::string caFile, bool insecure, bool listing,
                                 bool dotfiles) {
  // Only what the kind uses is kept: two tunnels that reach the same place compare equal.
  if (u.kind == http::UpstreamKind::HTTPS) u.trust = {std::move(caFile), insecure};
  if (u.kind == http::UpstreamKind::Folder) {
    u.listing = listing;
    u.dotfiles = dotfiles;
  }
  return u;
}

void printInsecureNotices(const setup::RunPlan& plan, bool named) {
  for (const auto& t : plan.tunnels) {
    if (!t.run) continue;
    std::vector<const http::Upstream*> reached;
    if (t.cfg.Reach.upstream) reached.push_back(&*t.cfg.Reach.upstream);
    for (const auto& r : t.cfg.Reach.routes) reached.push_back(&r.upstream);
    for (const http::Upstream* u : reached) {
      if (u->kind != http::UpstreamKind::HTTPS || !u->trust.insecure) continue;
      fmt::print(stderr, "portwick: {}the certificate of {} is not checked (upstream-insecure)\n",
                 named ? t.name + ": " : "", u->text());
    }
  }
  std::fflush(stderr);
}

tunnel::AttachDomain customDomains() {
  return [](http::Client& web, std::string webURL, std::string token, std::string tunnelID,
            std::string domain) {
    return account::ConfigureCustomDomain(web, std::move(webURL), std::move(token),
                                          std::move(tunnelID), std::move(domain));
  };
}

Result<std::optional<net::Proxy>> proxyForServer(const std::string& server) {
  return net::proxyFor(
      net::readProxyEnvironment([](const char* name) { return std::getenv(name); }), server);
}

Result<setup::SharedPlan> sharedFromSettings(const CommandSettings& settings) {
  setup::SharedPlan shared;
  auto target = observe::logTarget(settings.log.c_str());
  if (!target) return fail(std::move(target).error());
  shared.log = *target;
  shared.keepQuery = settings.logQuery == "1";
  auto metrics = observe::metricsAddress(settings.metrics.c_str());
  if (!metrics) return fail(std::move(metrics).error());
  shared.metrics = *metrics;
  auto inspect = inspect::addressFromSetting(settings.inspect.c_str());
  if (!inspect) return fail(std::move(inspect).error());
  shared.inspect = *inspect;
  return shared;
}

Result<std::string> tunnelsFilePath(const std::string& flag) {
  if (!flag.empty()) return flag;
  std::string named = envOrDefault("PORTWICK_TUNNELS", "");
  if (!named.empty()) return named;
  auto dir = platform::userConfigDir();
  if (!dir) return fail(std::move(dir).error());
  return platform::utf8FromPath(
      (platform::pathFromUtf8(*dir) / "portwick" / "tunnels.toml").lexically_normal());
}

setup::Reloaded planFromFile(const std::string& path, const account::StoredConfig& stored,
                             const std::vector<std::string>& names) {
  setup::LoadedFile loaded = setup::loadTunnelsFile(path);
  if (!loaded.file) return {.plan = std::nullopt, .errors = std::move(loaded.errors)};
  return Planner(*loaded.file, settingsWithoutFlags(stored)).plan(names);
}

namespace {

// `rows` in columns two spaces apart, each line led by `indent`.
template <std::size_t N>
std::vector<std::string> inColumns(const std::vector<std::array<std::string, N>>& rows,
                                   std::string_view indent) {
  std::array<std::size_t, N> width{};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line(indent);
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The routes of `cfg` in the order they are matched, the tunnel's own local service last.
std::vector<std::string> describeRoutes(const tunnel::Config& cfg) {
  std::vector<std::array<std::string, 3>> rows;
  for (const auto& r : cfg.Reach.routes) {
    rows.push_back({r.path, r.upstream.text(), r.strip ? "strip" : ""});
  }
  rows.push_back({"/", cfg.LocalAddr, ""});
  return inColumns(rows, "  ");
}

}  // namespace

std::string describePlan(const setup::RunPlan& plan) {
  std::vector<std::array<std::string, 6>> rows;
  for (const auto& t : plan.tunnels) {
    rows.push_back({t.name, t.kind, t.cfg.LocalAddr, t.cfg.ServerAddr,
                    t.cfg.CustomDomain.empty() ? "-" : t.cfg.CustomDomain,
                    t.run ? "enabled" : "disabled"});
  }
  const std::vector<std::string> lines = inColumns(rows, "");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
    if (plan.tunnels[i].cfg.Reach.routes.empty()) continue;
    for (const auto& route : describeRoutes(plan.tunnels[i].cfg)) out += route + "\n";
  }
  return out;
}

}  // namespace portwick::cli
