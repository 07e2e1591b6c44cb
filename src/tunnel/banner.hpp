#pragma once

#include <string>

#include "protocol/message.hpp"
#include "tunnel/config.hpp"

namespace portwick::tunnel {

// The ready banner for a `registered` answer, chosen by the answer's proto: the public
// address and, for TCP tunnels, the Minecraft and SRV record hints. Empty for any other
// proto. Texts of the server are shown safely (displayText).
std::string readyBanner(const protocol::Message& registered, const Config& cfg);

// The public address that the banner shows, as the server sent it (not made safe for a
// terminal): the URL of an HTTP tunnel, host:port of any other.
std::string publicAddress(const protocol::Message& registered);

}  // namespace portwick::tunnel
