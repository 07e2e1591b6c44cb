#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/error.hpp"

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
};

// Durations of the tunnel, injectable so tests need not wait the real time.
struct Timings {
  std::chrono::milliseconds reconnectDelay{2000};  // between control connections
  std::chrono::seconds keepAlive{15};              // TCP keep-alive idle time and interval
  std::chrono::milliseconds udpIdle{60000};        // local UDP socket expiry
  std::chrono::milliseconds httpExchange{30000};   // one forwarded HTTP exchange, whole
  std::chrono::milliseconds localConnect{5000};    // connect to the local TCP service
};

// The refusal of a configuration that cannot run: "unsupported proto: %s" or
// "token is required".
std::optional<Error> checkConfig(const Config& cfg);

}  // namespace portwick::tunnel
