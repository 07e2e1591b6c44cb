#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "net/proxy_env.hpp"
#include "protocol/message.hpp"
#include "protocol/tunnel_kind.hpp"

// portwick doctor: what stands between this machine and a working tunnel, checked one step
// after another (settings, token, proxy, the control server's name, a connection to it, a
// registration, the web API, each tunnel's local service, the clock, open files), each
// with a verdict and its reason on one line.
namespace portwick::cli::doctor {

using namespace std::chrono_literals;

enum class Verdict { OK, Failed, Skipped };

// One check's outcome: what was checked ("settings", "connect", "local http
// 127.0.0.1:3000", ...) and why it passed, failed or was skipped, in one line that never
// holds a secret.
struct Check {
  std::string name;
  Verdict verdict = Verdict::OK;
  std::string reason;

  friend bool operator==(const Check&, const Check&) = default;
};

// A tunnel whose local service is checked, and whose kind the registration asks for.
struct Tunnel {
  protocol::TunnelKind kind = protocol::TunnelKind::HTTP;
  std::string appProfile;  // "minecraft" for that command, else empty
  std::string localAddr;   // host:port
};

// What the checks work from, as the command resolved it.
struct Input {
  // What the command checked before (the settings file; a tunnels file adds its own),
  // reported first.
  std::vector<Check> loaded;
  std::string server;  // the control server, host:port
  std::string apiURL;
  std::string token;
  net::ProxyEnvironment proxy;
  std::vector<Tunnel> tunnels;  // none: the registration asks for an HTTP tunnel
};

// How long each step may take, and the bounds of the last two checks; tests shorten them.
struct Limits {
  std::chrono::milliseconds proxy = 10s;    // a TCP connection to the proxy
  std::chrono::milliseconds resolve = 10s;  // the control server's name
  std::chrono::milliseconds connect = 10s;  // to the control server, a proxy's handshake included
  std::chrono::milliseconds answer = 10s;   // writing register and reading its answer
  std::chrono::milliseconds web = 10s;      // the web API's /api/me
  std::chrono::milliseconds local = 5s;     // each local service, an HTTP answer's head included
  std::chrono::seconds clockSkew = 30s;     // how far the clock may be from the edge's
  std::uint64_t leastOpenFiles = 1024;      // the soft limit on open files below which it fails
};

// Runs every check in turn, on the caller's executor, with `web` for the web API. The
// registration's connection is closed once it has its answer, without serving anything.
// A check whose ground failed is skipped and says what it needed.
boost::asio::awaitable<std::vector<Check>> runChecks(http::Client& web, Input in,
                                                     Limits limits = {});

// Whether no check failed (skipped ones do not count against it).
bool allPassed(const std::vector<Check>& checks);

// "ok    name: reason" ("FAIL", "skip") per check, then a line that sums them up.
std::string reportText(const std::vector<Check>& checks);

// {"ok":B,"checks":[{"name":N,"verdict":"ok"|"failed"|"skipped","reason":R},...]} and a
// line feed, for scripts.
std::string reportJSON(const std::vector<Check>& checks);

// The clock against `stamp`, the edge's time on a message read at `now`: within `limit`
// either way it passes; a message without a time skips it.
Check clockCheck(const protocol::Timestamp& stamp, std::chrono::system_clock::time_point now,
                 std::chrono::seconds limit);

// The limit on open files: each forwarded TCP connection holds two to four of them. Fails
// below `least`; skipped where the system has no such limit (none).
Check openFilesCheck(std::optional<std::uint64_t> limit, std::uint64_t least);

}  // namespace portwick::cli::doctor
