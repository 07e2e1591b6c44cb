#pragma once

#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "control_link.hpp"
#include "tunnel.hpp"

namespace portwick::devserver {

class Hub;

// The one place that knows every kind of tunnel; the kinds themselves know only `Tunnel`.
//
// Binds the public side for a registration: an HTTP, TCP or UDP tunnel on `info.publicHost`,
// at `requestedPort` when it is free, else at a port the system chooses (info.port is set).
Result<std::shared_ptr<Tunnel>> makeTunnel(Hub& hub, TunnelInfo info, std::int64_t requestedPort,
                                           std::shared_ptr<ControlLink> link);

}  // namespace portwick::devserver
