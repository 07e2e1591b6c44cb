#pragma once

#include <string>

#include "observe/tunnel_board.hpp"

// What the metrics listener tells a program that looks after the tunnels (the agent API).
namespace portwick::observe {

// GET /api/tunnels: {"tunnels":[...]}, each tunnel of the board in order with its name,
// kind, local, address (public; empty until registered), state (up, connecting, stopped),
// since (when it became so, RFC 3339), error (why its last control connection ended; empty
// if none did) and counters (http_requests, bytes_in, bytes_out, tcp_pairs_open,
// udp_peers_open, reconnects; all 0 while it does not run).
std::string tunnelsJSON(const TunnelBoard& board, tunnel::EventClock::time_point now);

// GET /ready: {"ready":true|false,"waiting":[names of the running tunnels not registered]}.
std::string readyJSON(const TunnelBoard& board);

}  // namespace portwick::observe
