#include "observe/tunnel_board.hpp"

#include <algorithm>

#include "tunnel/session.hpp"

namespace portwick::observe {

TunnelStatus::TunnelStatus(std::function<void()> changed, Now now)
    : changed_(std::move(changed)), now_(now), since_(now_()) {}

void TunnelStatus::become(State s, std::unique_lock<std::mutex>& lock) {
  if (s != state_) since_ = now_();
  state_ = s;
  lock.unlock();
  if (changed_) changed_();
}

void TunnelStatus::registered(const tunnel::Registration& r) {
  std::unique_lock lock(mu_);
  address_ = std::string(r.address);
  answered_ = true;
  become(State::Up, lock);
}

void TunnelStatus::lost(std::string_view why) {
  std::unique_lock lock(mu_);
  lastError_ = std::string(why);
  answered_ = true;
  become(State::Connecting, lock);
}

void TunnelStatus::stop() {
  std::unique_lock lock(mu_);
  become(State::Stopped, lock);
}

TunnelStatus::State TunnelStatus::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

TunnelStatus::Clock::time_point TunnelStatus::since() const {
  std::lock_guard lock(mu_);
  return since_;
}

std::string TunnelStatus::address() const {
  std::lock_guard lock(mu_);
  return address_;
}

std::string TunnelStatus::lastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

bool TunnelStatus::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

std::string_view stateName(TunnelStatus::State s) {
  switch (s) {
    case TunnelStatus::State::Up:
      return "up";
    case TunnelStatus::State::Stopped:
      return "stopped";
    case TunnelStatus::State::Connecting:
      break;
  }
  return "connecting";
}

void TunnelBoard::put(TunnelView view) {
  for (auto& t : tunnels_) {
    if (t.name == view.name) {
      t = std::move(view);
      return;
    }
  }
  tunnels_.push_back(std::move(view));
}

void TunnelBoard::remove(std::string_view name) {
  std::erase_if(tunnels_, [&](const TunnelView& t) { return t.name == name; });
}

const TunnelView* TunnelBoard::find(std::string_view name) const {
  for (const auto& t : tunnels_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::vector<TunnelSample> TunnelBoard::samples(tunnel::EventClock::time_point now) const {
  std::vector<TunnelSample> out;
  for (const auto& t : tunnels_) {
    if (!t.running()) continue;
    out.push_back({.name = t.name,
                   .kind = t.kind,
                   .local = t.local,
                   .address = t.status->address(),
                   .values = t.metrics->values(now, t.read ? t.read() : TunnelState{})});
  }
  return out;
}

bool TunnelBoard::ready() const {
  return std::all_of(tunnels_.begin(), tunnels_.end(), [](const TunnelView& t) {
    return !t.running() || t.status->state() == TunnelStatus::State::Up;
  });
}

TunnelView stoppedTunnel(std::string name, std::string kind, std::string local) {
  auto status = std::make_shared<TunnelStatus>();
  status->stop();
  return {.name = std::move(name),
          .kind = std::move(kind),
          .local = std::move(local),
          .status = std::move(status),
          .metrics = nullptr,
          .read = nullptr};
}

TunnelView watchTunnel(tunnel::Client& client, std::string name, std::string kind,
                       std::function<void()> changed) {
  TunnelView v{.name = std::move(name),
               .kind = std::move(kind),
               .local = client.config().LocalAddr,
               .status = std::make_shared<TunnelStatus>(std::move(changed)),
               .metrics = std::make_shared<TunnelMetrics>(),
               .read = [&client] {
                 return TunnelState{.traffic = client.traffic(),
                                    .heldBytes = client.heldBytes(),
                                    .heldLimit = client.timings().maxPendingBytes};
               }};
  client.observeEvents(v.metrics);
  client.observeEvents(v.status);
  return v;
}

}  // namespace portwick::observe
