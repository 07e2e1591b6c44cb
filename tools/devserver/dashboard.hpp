#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tunnel.hpp"

namespace portwick::devserver {

// What the dashboard shows of one live tunnel.
struct TunnelView {
  TunnelInfo info;
  TunnelStats stats;
  std::string customDomain;
};

// The /dashboard page: one table row per live tunnel with its addresses and traffic.
std::string renderDashboard(const std::vector<TunnelView>& tunnels,
                            std::chrono::system_clock::time_point now);

// The same as JSON (/api/tunnels): {"tunnels":[{...}]}, camelCase keys.
std::string tunnelsJSON(const std::vector<TunnelView>& tunnels);

// 1536 as "1.5 KiB".
std::string humanBytes(std::uint64_t n);

}  // namespace portwick::devserver
