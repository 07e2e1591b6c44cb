#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/message_decoder.hpp"

namespace portwick::devserver {

// Everything the development server can be told on its command line. The defaults match a
// development build of the client, so `portwick http 8000` finds it without flags.
struct Options {
  std::string controlAddr = "127.0.0.1:9000";  // control connections and data connections
  std::string apiAddr = "127.0.0.1:8080";      // the web API (/api/me)
  std::string webAddr = "127.0.0.1:3000";      // the web app (login, tunnels, dashboard)
  std::string publicHost = "127.0.0.1";        // where public listeners bind; shown to users
  std::string token = "dev";                   // the one accepted access token
  std::string srvDomain;                       // when set, Minecraft SRV records "publish" here
  bool quiet = false;                          // no line per request or connection

  std::chrono::milliseconds httpTimeout{35000};       // visitor request without a reply: 504
  std::chrono::milliseconds attachTimeout{10000};     // tcp_open without a data connection
  std::chrono::milliseconds handshakeTimeout{10000};  // first message of a control connection
  std::chrono::milliseconds visitorTimeout{60000};    // an HTTP visitor's read or write step
  std::chrono::milliseconds headTimeout{10000};       // an HTTP visitor's whole request head
  std::chrono::milliseconds bodyTimeout{60000};       // its whole request body, then 408
  std::chrono::milliseconds udpIdle{120000};          // a UDP peer forgotten after this
  // One control message, in bytes: by default every message a client may send (a reply
  // with the largest body it forwards), so no visitor's reply can end the whole tunnel.
  std::size_t maxMessage = protocol::kMaxMessageBytes;
  std::size_t maxBody = 32u << 20;                    // one visitor request body, in bytes
  std::size_t maxBacklog = 128u << 20;                // unsent bytes towards one client
  std::size_t maxConnections = 512;                   // open visitor connections per listener
};

// What the command line asks for: run with options, or print the help text.
struct Invocation {
  Options options;
  bool help = false;
};

// Reads `args` (without the program name). Flags take one or two hyphens and their value
// after "=" or as the next argument; durations are "<n>ms", "<n>s" or plain seconds; sizes
// are bytes with an optional K, M or G suffix. Fails with a message that names the flag.
Result<Invocation> parseOptions(const std::vector<std::string>& args);

// The --help text: every flag with its default.
std::string helpText();

}  // namespace portwick::devserver
