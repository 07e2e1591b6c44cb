#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "account/settings.hpp"
#include "cli/command_input.hpp"
#include "cli/command_settings.hpp"
#include "cli/commands.hpp"
#include "cli/defaults.hpp"
#include "cli/flags.hpp"
#include "cli/frontend.hpp"
#include "cli/tunnel_plans.hpp"
#include "common/text.hpp"
#include "http/fields.hpp"
#include "http/upstream.hpp"
#include "net/host_port.hpp"
#include "platform/paths.hpp"
#include "setup/runner.hpp"

namespace portwick::cli {

namespace {

// One row of the table below: the --app value and the SRV service and protocol labels it stands
// for. The views point at string literals, so they stay valid for the whole run.
struct SRVProfile {
  std::string_view app, service, proto;
};

// The tunnel command's own flags, beside the account settings.
struct TunnelFlags {
  bool gui = false;
  std::string app;  // empty: the command's default profile
  std::string srvName;
  std::string srvService;
  std::string srvProto = "tcp";
  std::string domain;
  // Who gets in, and the PROXY protocol (left out of the listing; see the README).
  std::vector<std::string> basicAuth;
  bool passAuth = false;
  std::vector<std::string> allow, deny;
  std::string proxyProtocol;
};

// What an http tunnel reaches and its rules, as flags (left out of the listing).
struct ReachFlags {
  std::string upstream;
  std::string upstreamCA;
  bool upstreamInsecure = false;
  bool listing = false;
  bool dotfiles = false;
  std::string hostHeader;
  std::vector<std::string> requestAdd, requestRemove, responseAdd, responseRemove;
  bool compress = false;

  void bind(FlagSet& flags) {
    flags.bindUnlisted(upstream, "upstream");
    flags.bindUnlisted(upstreamCA, "upstream-ca");
    flags.bindUnlisted(upstreamInsecure, "upstream-insecure");
    flags.bindUnlisted(listing, "listing");
    flags.bindUnlisted(dotfiles, "dotfiles");
    flags.bindUnlisted(hostHeader, "host-header");
    flags.bindUnlisted(requestAdd, "request-header-add");
    flags.bindUnlisted(requestRemove, "request-header-remove");
    flags.bindUnlisted(responseAdd, "response-header-add");
    flags.bindUnlisted(responseRemove, "response-header-remove");
    flags.bindUnlisted(compress, "compress");
  }
};

// A path given on the command line, as meant from the current folder.
std::string fromHere(const std::string& path) {
  std::error_code ec;
  const auto p = std::filesystem::absolute(platform::pathFromUtf8(path), ec);
  return ec ? path : platform::utf8FromPath(p.lexically_normal());
}

// The field rules of `add` ("Name: value" each) and `remove` (names), flags `flag`-add and
// `flag`-remove.
Result<tunnel::HeaderRules> headerRules(const std::vector<std::string>& add,
                                        const std::vector<std::string>& remove,
                                        std::string_view flag) {
  tunnel::HeaderRules rules;
  for (const std::string& name : remove) {
    if (!http::isToken(name)) {
      return fail(fmt::format("--{}-remove {}: not a header field name", flag, quote(name)));
    }
    rules.remove.push_back(name);
  }
  for (const std::string& field : add) {
    const auto colon = field.find(':');
    const std::string name(http::trimSpace(std::string_view(field).substr(0, colon)));
    const std::string value(colon == std::string::npos
                                ? std::string_view()
                                : http::trimSpace(std::string_view(field).substr(colon + 1)));
    if (colon == std::string::npos || !http::isToken(name) || !http::isValidFieldValue(value)) {
      return fail(fmt::format("--{}-add {}: give \"Name: value\"", flag, quote(field)));
    }
    rules.add.emplace_back(name, value);
  }
  return rules;
}

// What the flags say the http tunnel reaches, its local address `localAddr` unless
// --upstream names another; fills `cfg`.
std::optional<Error> reachFromFlags(const ReachFlags& f, tunnel::Config& cfg) {
  tunnel::HTTPReach& r = cfg.Reach;
  if (!f.upstream.empty()) {
    auto upstream = http::parseUpstream(f.upstream, "127.0.0.1");
    if (!upstream) return Error::wrap("--upstream", upstream.error());
    if (!upstream->overTCP()) upstream->address = fromHere(upstream->address);
    *upstream =
        withTunnelOptions(std::move(*upstream), f.upstreamCA.empty() ? "" : fromHere(f.upstreamCA),
                          f.upstreamInsecure, f.listing, f.dotfiles);
    cfg.LocalAddr =
        upstream->kind == http::UpstreamKind::HTTP ? upstream->address : upstream->text();
    if (upstream->kind != http::UpstreamKind::HTTP) r.upstream = std::move(*upstream);
  }
  if (!http::isValidFieldValue(f.hostHeader)) {
    return Error(fmt::format("--host-header {}: cannot stand in a Host field", quote(f.hostHeader)));
  }
  r.hostHeader = f.hostHeader;
  auto request = headerRules(f.requestAdd, f.requestRemove, "request-header");
  if (!request) return request.error();
  r.requestHeaders = std::move(*request);
  auto response = headerRules(f.responseAdd, f.responseRemove, "response-header");
  if (!response) return response.error();
  r.responseHeaders = std::move(*response);
  r.compress = f.compress;
  return std::nullopt;
}

// The --app value and the service label can differ: "matrix" publishes the service "matrix-fed". A
// new row also belongs in the help text of --app, which lists these names by hand.
constexpr std::array<SRVProfile, 6> kSRVProfiles{{
    {"minecraft", "minecraft", "tcp"},
    {"xmpp-client", "xmpp-client", "tcp"},
    {"xmpp-server", "xmpp-server", "tcp"},
    {"ldap", "ldap", "tcp"},
    {"sip", "sip", "tcp"},
    {"matrix", "matrix-fed", "tcp"},
}};

}  // namespace

// Returns the service and protocol labels. An explicit service wins over the profile; otherwise a
// matching row gives both labels, so ("matrix", "", "udp") yields "matrix-fed" and "tcp". With
// neither, the service is empty, which callers must expect, and the protocol is the given one or
// "tcp".
std::pair<std::string, std::string> resolveSRVProfile(std::string_view appProfile,
                                                      std::string_view srvService,
                                                      std::string_view srvProto) {
  const std::string proto(srvProto.empty() ? "tcp" : srvProto);
  if (!srvService.empty()) return {std::string(srvService), proto};
  for (const auto& p : kSRVProfiles) {
    if (p.app == appProfile) return {std::string(p.service), std::string(p.proto)};
  }
  return {"", proto};
}

// Accepts decimal digits with an optional sign, in the range 1 to 65535: "+80" and "0080" give 80,
// while "", "+", "0", "-80", "80x" and " 80" give nothing.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Catches both the empty text and a lone sign, which would otherwise pass the loop as 0.
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // Checked after each digit, so `v` is at most 65535 before the next step and 655359 after it.
    // "65536" is refused at its last digit.
    if (v > 65535) return std::nullopt;  // also keeps long digit strings from overflowing
  }
  if (negative || v < 1) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

int runTunnel(protocol::TunnelKind kind, const std::string& defaultAppProfile,
              const std::vector<std::string>& args, platform::CommandControl* control) {
  if (args.empty()) {
    usage();
    return kExitFailure;
  }
  const auto port = parsePort(args[0]);
  if (!port) {
    fmt::print(stderr, "invalid port: {}\n", quote(args[0]));
    return kExitFailure;
  }

  auto stored = loadSettingsOrReport();
  if (!stored) return kExitFailure;

  const std::string proto(protocol::tunnelKindName(kind));
  FlagSet flags(proto);
  CommandSettings settings;
  bindSettingFlags(
      flags, settings, *stored,
      {SettingFlag::Server, SettingFlag::WebURL, SettingFlag::Token, SettingFlag::LocalHost,
       SettingFlag::Inspect, SettingFlag::Log, SettingFlag::LogQuery, SettingFlag::Metrics});
  TunnelFlags opt;
  flags.bind(opt.gui, "gui", "open the web console instead of starting a tunnel");
  flags.bind(opt.app, "app",
             "application profile for TCP tunnel hints (minecraft, xmpp-client, xmpp-server, "
             "ldap, sip, matrix)");
  flags.bind(opt.srvName, "srv-name",
             "hostname to publish as an SRV record, such as play.example.com");
  flags.bind(opt.srvService, "srv-service",
             "SRV service label override, such as minecraft or xmpp-client");
  flags.bind(opt.srvProto, "srv-proto", "SRV protocol label");
  flags.bind(opt.domain, "domain", "custom domain for an HTTP tunnel, such as app.example.com");
  flags.bindUnlisted(opt.basicAuth, "basic-auth");
  flags.bindUnlisted(opt.passAuth, "pass-auth");
  flags.bindUnlisted(opt.allow, "allow");
  flags.bindUnlisted(opt.deny, "deny");
  flags.bindUnlisted(opt.proxyProtocol, "proxy-protocol");
  ReachFlags reach;
  if (kind == protocol::TunnelKind::HTTP) reach.bind(flags);

  const std::vector<std::string> flagArgs(args.begin() + 1, args.end());
  if (!parseFlagsOrReport(flags, flagArgs)) return kExitFailure;

  if (opt.gui) return openWebPage(storedDashboardURL(*stored));

  const std::string appProfile = opt.app.empty() ? defaultAppProfile : opt.app;
  if (kind != protocol::TunnelKind::HTTP && !opt.domain.empty()) {
    fmt::print(stderr, "--domain is only supported for HTTP tunnels\n");
    return kExitFailure;
  }
  auto [service, srvLabel] = resolveSRVProfile(appProfile, opt.srvService, opt.srvProto);
  if (kind != protocol::TunnelKind::HTTP && (!opt.basicAuth.empty() || opt.passAuth)) {
    fmt::print(stderr, "--basic-auth is only supported for HTTP tunnels\n");
    return kExitFailure;
  }
  int proxyProtocol = 0;
  if (!opt.proxyProtocol.empty()) {
    if (opt.proxyProtocol != "1" && opt.proxyProtocol != "2") {
      fmt::print(stderr, "--proxy-protocol is {}: use 1 or 2\n", quote(opt.proxyProtocol));
      return kExitFailure;
    }
    if (kind != protocol::TunnelKind::TCP) {
      fmt::print(stderr, "--proxy-protocol is only supported for TCP tunnels\n");
      return kExitFailure;
    }
    proxyProtocol = opt.proxyProtocol[0] - '0';
  }
  // Both texts name their flag: "basic-auth entry 1 ...", "allow: invalid address ...".
  auto auth = tunnel::BasicAuth::parse(opt.basicAuth);
  if (!auth) {
    fmt::print(stderr, "--{}\n", auth.error());
    return kExitFailure;
  }
  auto addresses = net::AddressRules::parse(opt.allow, opt.deny);
  if (!addresses) {
    fmt::print(stderr, "--{}\n", addresses.error());
    return kExitFailure;
  }

  tunnel::Config cfg;
  cfg.Proto = proto;
  cfg.WebURL = settings.webURL;
  // An IPv6 host goes in brackets, or no one could tell it from its port.
  cfg.LocalAddr = net::joinHostPort(settings.localHost, std::to_string(*port));
  cfg.ServerAddr = settings.server;
  cfg.Token = settings.token;
  cfg.AppProfile = appProfile;
  cfg.SRVName = opt.srvName;
  cfg.SRVService = service;
  cfg.SRVProto = srvLabel;
  cfg.CustomDomain = opt.domain;
  cfg.Auth = std::move(*auth);
  cfg.PassAuth = opt.passAuth;
  cfg.Addresses = std::move(*addresses);
  cfg.ProxyProtocol = proxyProtocol;
  if (kind == protocol::TunnelKind::HTTP) {
    if (auto wrong = reachFromFlags(reach, cfg)) {
      fmt::print(stderr, "portwick: {}\n", *wrong);
      return kExitFailure;
    }
  }
  // The control and data connections go through the proxy that the usual variables name
  // for the server, read once here.
  auto proxy = proxyForServer(cfg.ServerAddr);
  if (!proxy) {
    fmt::print(stderr, "portwick: {}\n", proxy.error());
    return kExitFailure;
  }
  cfg.Proxy = std::move(*proxy);

  // What runs beside the tunnel, each when its variable asks for it: the event log, the
  // metrics, the local inspector (HTTP tunnels only).
  if (!settings.inspect.empty() && kind != protocol::TunnelKind::HTTP) {
    fmt::print(stderr,
               "portwick: PORTWICK_INSPECT is ignored: the inspector serves HTTP tunnels\n");
    std::fflush(stderr);
    settings.inspect.clear();
  }
  auto shared = sharedFromSettings(settings);
  if (!shared) {
    fmt::print(stderr, "portwick: {}\n", shared.error());
    return kExitFailure;
  }
  // The tunnel's name in the log and on the metrics page: its command and port, or
  // PORTWICK_NAME.
  const std::string command = defaultAppProfile == "minecraft" ? "minecraft" : proto;
  setup::TunnelPlan plan{
      .name = envOrDefault("PORTWICK_NAME", fmt::format("{}-{}", command, *port)),
      .kind = command,
      .cfg = std::move(cfg),
  };
  const setup::RunPlan run{.shared = std::move(*shared), .tunnels = {std::move(plan)}};
  printInsecureNotices(run, false);
  setup::RunOptions options;
  options.set.nameLines = false;
  options.set.attachDomain = customDomains();
  options.control = control;
  if (auto err = setup::runTunnels(run, std::move(options))) {
    fmt::print(stderr, "portwick: {}\n", *err);
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace portwick::cli
