#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "net/address_rules.hpp"
#include "net/proxy_url.hpp"
#include "protocol/message_decoder.hpp"
#include "tunnel/basic_auth.hpp"
#include "tunnel/http_rules.hpp"

namespace portwick::tunnel {

// The tunnel configuration that the tunnel command fills; Run keeps a copy.
struct Config {
  std::string Proto;         // "http", "tcp" or "udp"
  std::string WebURL;        // web app base URL, for the custom-domain call only
  std::string LocalAddr;     // local service, host:port
  std::string ServerAddr;    // control server, host:port (also for data connections)
  std::string Token;         // access token
  std::string AppProfile;    // application profile of a TCP tunnel; may be empty
  std::string SRVName;       // host name the banner shows an SRV record for; may be empty
  std::string SRVService;    // that record's service label; may be empty
  std::string SRVProto;      // that record's protocol label; empty means "tcp"
  std::string CustomDomain;  // custom domain of an HTTP tunnel; may be empty
  // The proxy that the control and data connections go through (the command chooses it
  // from the environment for ServerAddr's host); none: they connect directly.
  std::optional<net::Proxy> Proxy;
  // Who gets in. An HTTP tunnel's visitors must show credentials of Auth (when it has
  // any); PassAuth keeps the Authorization field that carried them for the local service.
  BasicAuth Auth;
  bool PassAuth = false;
  // The networks a visitor's address must be in (allow) or not (deny), for every kind.
  net::AddressRules Addresses;
  // The PROXY protocol version (1 or 2) that each local connection of a TCP tunnel starts
  // with, telling the service who the visitor is; 0: none.
  int ProxyProtocol = 0;
  // What an HTTP tunnel reaches besides http://LocalAddr, and its rules; when it names
  // another upstream, LocalAddr holds that upstream's text.
  HTTPReach Reach;

  friend bool operator==(const Config&, const Config&) = default;
};

// The most bytes held for the server at once (replies waiting to be written, requests
// being worked on) before the session stops reading the control connection until the
// writer has drained: a server that does not read feels TCP backpressure instead of
// growing our memory.
inline constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;

// The most UDP peers with a socket of their own at once; a new peer beyond it takes the
// socket slot of the one silent for longest.
inline constexpr std::size_t kMaxUDPSessions = 4096;

// Durations and bounds of the tunnel, injectable so tests need not wait the real time.
struct Timings {
  std::chrono::milliseconds reconnectDelay{2000};   // between control connections
  // Connect to the server, for the control connection and each data connection alike, a
  // proxy's handshake included.
  std::chrono::milliseconds controlConnect{30000};
  std::chrono::milliseconds registerAnswer{30000};  // write register and read the answer
  std::chrono::milliseconds attachAnswer{30000};    // the same for a data connection's tcp_attach
  std::chrono::seconds keepAlive{15};               // TCP keep-alive idle time and interval
  std::chrono::milliseconds udpIdle{60000};         // local UDP socket expiry
  std::chrono::milliseconds httpExchange{30000};    // one forwarded HTTP exchange, whole
  std::chrono::milliseconds httpIdle{1500};         // an idle connection to the local HTTP service
  std::chrono::milliseconds localConnect{5000};     // connect to the local TCP service
  // A TCP pair whose visitor has finished sending waits this long at most for the local
  // service to finish its answer.
  std::chrono::milliseconds halfClosedPair{300000};
  // At most one line on the terminal per this while visitors are refused.
  std::chrono::milliseconds refusalSummary{10000};
  std::size_t maxPendingBytes = kMaxPendingBytes;   // see kMaxPendingBytes
  std::size_t maxUDPSessions = kMaxUDPSessions;     // see kMaxUDPSessions
  std::size_t maxMessageBytes = protocol::kMaxMessageBytes;  // one message from the server
};

// The refusal of a configuration that cannot run: "unsupported proto: %s" or
// "token is required".
std::optional<Error> checkConfig(const Config& cfg);

}  // namespace portwick::tunnel
