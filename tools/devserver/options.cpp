/*
 * Turns command-line arguments into Options and prints the help, both from one table of flags.
 * Each table entry carries a setter that checks and stores a value, and a function that reads the
 * current value as text. parseOptions looks up an entry by name and calls its setter; helpText
 * runs the same entries over default Options. A new flag therefore needs only a table entry, built
 * by hand or with one of the templates for addresses, durations and sizes.
 */
#include "options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <functional>

#include "common/text.hpp"
#include "net/host_port.hpp"

namespace portwick::devserver {

namespace {

using Setter = std::function<Result<void>(Options&, std::string_view)>;

// One row of the flag table. An empty value makes the flag a switch, which takes no following
// argument; an empty text from current leaves the default out of the help.
struct Flag {
  std::string_view name;
  std::string_view value;  // placeholder shown in the help; empty for a switch
  std::string_view help;
  std::function<std::string(const Options&)> current;
  Setter set;
};

// Accepts plain decimal digits only. from_chars takes no sign for an unsigned type and no leading
// space, reports overflow through ec, and stops at the first other character, so "12x" fails
// because end falls short of the end of the text.
Result<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return fail(fmt::format("invalid number {}", quote(s)));
  }
  return v;
}

Result<std::chrono::milliseconds> duration(std::string_view s) {
  std::uint64_t scale = 1000;
  // "ms" has to be tested before "s", since "500ms" ends with both. "500ms" gives 500 with scale
  // 1; "30s" and "30" both give 30 with scale 1000, so 30000 ms.
  if (s.ends_with("ms")) {
    s.remove_suffix(2);
    scale = 1;
  } else if (s.ends_with("s")) {
    s.remove_suffix(1);
  }
  auto n = number(s);
  // The bound applies to the number as written, before scaling, so the product is at most
  // 86,400,000,000 and fits easily. Zero is refused.
  if (!n || *n == 0 || *n > 86400000) return fail("invalid duration (use 500ms, 30s or 30)");
  return std::chrono::milliseconds(*n * scale);
}

Result<std::size_t> size(std::string_view s) {
  std::uint64_t scale = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K':
        scale = 1u << 10;
        break;
      case 'M':
        scale = 1u << 20;
        break;
      case 'G':
        scale = 1u << 30;
        break;
      default:
        break;
    }
    // Only K, M and G change the scale, so a scale other than 1 means there is a suffix to drop.
    if (scale != 1) s.remove_suffix(1);
  }
  auto n = number(s);
  // Dividing the limit of 2^40 bytes by the scale avoids overflow in the check. For "2G" the scale
  // is 2^30 and the limit 1024, so 2 passes and gives 2147483648 bytes.
  if (!n || *n == 0 || *n > (std::uint64_t{1} << 40) / scale) return fail("invalid size");
  return static_cast<std::size_t>(*n * scale);
}

// Checks the port and host but resolves nothing; port 0 is allowed. `out` is written only after
// every check, so a failure leaves the earlier value in place.
Result<void> address(std::string& out, std::string_view s) {
  auto hp = net::splitHostPort(s);
  if (!hp) return fail(hp.error());
  auto port = number(hp->port);
  if (!port || *port > 65535) return fail(fmt::format("invalid port in {}", s));
  if (hp->host.empty()) return fail(fmt::format("missing host in {}", s));
  out = std::string(s);
  return {};
}

// Writes a duration in a form that duration() reads back: 35000 ms becomes "35s" and 1500 ms
// "1500ms".
std::string ms(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000)
                               : fmt::format("{}ms", d.count());
}

// Member is a pointer to an Options field given at compile time, so the two lambdas can use it
// without capturing anything. The same holds for the duration and size templates.
template <auto Member>
Flag addressFlag(std::string_view name, std::string_view help) {
  return {name, "host:port", help, [](const Options& o) { return o.*Member; },
          [](Options& o, std::string_view v) { return address(o.*Member, v); }};
}

template <auto Member>
Flag durationFlag(std::string_view name, std::string_view help) {
  return {name, "duration", help, [](const Options& o) { return ms(o.*Member); },
          [](Options& o, std::string_view v) -> Result<void> {
            auto d = duration(v);
            if (!d) return fail(d.error());
            o.*Member = *d;
            return {};
          }};
}

template <auto Member>
Flag sizeFlag(std::string_view name, std::string_view help, std::string_view value = "bytes") {
  // Shows the default as a plain number without a suffix, so 32 MiB appears as 33554432.
  return {name, value, help, [](const Options& o) { return std::to_string(o.*Member); },
          [](Options& o, std::string_view v) -> Result<void> {
            auto n = size(v);
            if (!n) return fail(n.error());
            o.*Member = *n;
            return {};
          }};
}

// Built on the first call and kept until the program ends, so the Flag pointer that parseOptions
// holds stays valid.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      addressFlag<&Options::controlAddr>("control", "control connections of clients"),
      addressFlag<&Options::apiAddr>("api", "web API (the client's API URL)"),
      addressFlag<&Options::webAddr>("web", "web app: login page, tunnels API, dashboard"),
      {"public-host", "host", "address the public listeners bind to and announce",
       [](const Options& o) { return o.publicHost; },
       [](Options& o, std::string_view v) -> Result<void> {
         if (v.empty()) return fail("empty host");
         o.publicHost = std::string(v);
         return {};
       }},
      {"token", "token", "the access token that clients must present",
       [](const Options& o) { return o.token; },
       [](Options& o, std::string_view v) -> Result<void> {
         if (v.empty()) return fail("empty token");
         o.token = std::string(v);
         return {};
       }},
      {"srv-domain", "domain", "report Minecraft SRV records as published under this domain",
       [](const Options& o) { return o.srvDomain; },
       [](Options& o, std::string_view v) -> Result<void> {
         // Unlike the host and the token, an empty domain is accepted, and it equals the default.
         o.srvDomain = std::string(v);
         return {};
       }},
      durationFlag<&Options::httpTimeout>("http-timeout",
                                          "time a visitor waits for the client's reply (504)"),
      durationFlag<&Options::attachTimeout>("attach-timeout",
                                            "time a TCP visitor waits for the client to attach"),
      durationFlag<&Options::handshakeTimeout>("handshake-timeout",
                                               "time for a control connection's first message"),
      durationFlag<&Options::visitorTimeout>("visitor-timeout",
                                             "time for each read or write of an HTTP visitor"),
      durationFlag<&Options::headTimeout>(
          "head-timeout", "time for an HTTP visitor's request head, idle time before it included"),
      durationFlag<&Options::bodyTimeout>(
          "body-timeout", "time for an HTTP visitor's request body once its head is in (408)"),
      durationFlag<&Options::udpIdle>("udp-idle",
                                      "time after which a silent UDP peer is forgotten"),
      sizeFlag<&Options::maxMessage>("max-message", "largest control message"),
      sizeFlag<&Options::maxBody>("max-body", "largest visitor request body"),
      sizeFlag<&Options::maxBacklog>("max-backlog", "unsent bytes towards a client that stalls"),
      sizeFlag<&Options::maxConnections>("max-connections", "open visitors per public listener",
                                         "n"),
      {"quiet", "", "log tunnels and failures, not each request or connection",
       [](const Options& o) { return o.quiet ? std::string("true") : std::string(); },
       [](Options& o, std::string_view v) -> Result<void> {
         // A bare --quiet arrives here as "true" from parseOptions; --quiet=false turns it off
         // again.
         if (v != "true" && v != "false") return fail("expected true or false");
         o.quiet = v == "true";
         return {};
       }},
  };
  return table;
}

}  // namespace

// Reads from left to right, and a flag given twice keeps its last value. The first error ends the
// parse and no partly filled options are returned.
Result<Invocation> parseOptions(const std::vector<std::string>& args) {
  Invocation inv;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      inv.help = true;
      // Help does not end the parse, so a bad flag after it is still an error.
      continue;
    }
    if (!arg.starts_with("-")) return fail(fmt::format("unexpected argument {}", quote(args[i])));
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg, value;
    const bool inlineValue = arg.find('=') != std::string_view::npos;
    if (inlineValue) {
      // The split is at the first "=", so --token=a=b sets the token to "a=b". An "=" with nothing
      // after it passes an empty value to the setter.
      name = arg.substr(0, arg.find('='));
      value = arg.substr(arg.find('=') + 1);
    }
    const Flag* flag = nullptr;
    for (const auto& f : flags()) {
      if (f.name == name) flag = &f;
    }
    if (!flag) return fail(fmt::format("unknown flag -{}", name));
    if (!inlineValue) {
      if (flag->value.empty()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value even if it starts with a hyphen, and ++i keeps
        // the loop from reading it again as a flag.
        value = args[++i];
      } else {
        return fail(fmt::format("flag needs an argument: -{}", name));
      }
    }
    if (auto r = flag->set(inv.options, value); !r) {
      return fail(
          fmt::format("invalid value {} for -{}: {}", quote(value), name, r.error().text()));
    }
  }
  return inv;
}

std::string helpText() {
  std::string out =
      "Usage: portwick-devserver [flags]\n"
      "\n"
      "A local edge for portwick: control server, public HTTP/TCP/UDP listeners, web API\n"
      "and web app, all on this machine. A port of 0 lets the system choose; the chosen\n"
      "addresses are logged on standard error as \"listening <name> <host:port>\".\n"
      "\n"
      "Flags:\n";
  // Fresh options, so the help shows the built-in defaults and not values given on the same
  // command line.
  const Options defaults;
  for (const auto& f : flags()) {
    std::string head = fmt::format("  --{}", f.name);
    if (!f.value.empty()) head += fmt::format(" <{}>", f.value);
    // Pads the flag to 33 columns so the help texts line up; a longer flag would push its text
    // right, not be cut.
    out += fmt::format("{:<33} {}", head, f.help);
    if (auto d = f.current(defaults); !d.empty()) out += fmt::format(" (default {})", d);
    out += "\n";
  }
  out += fmt::format("{:<33} {}\n", "  --help", "this text");
  return out;
}

}  // namespace portwick::devserver
