#include "observe/tunnel_board.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "tunnel/session.hpp"

namespace portwick::observe {

TunnelStatus::TunnelStatus(std::function<void()> changed, Now now)
    : changed_(std::move(changed)), now_(now), since_(now_()) {}

void TunnelStatus::become(State s) {
  if (s != state_) since_ = now_();
  state_ = s;
  if (changed_) changed_();
}

void TunnelStatus::registered(const tunnel::Registration& r) {
  if (state_ == State::Stopped) return;
  address_ = std::string(r.address);
  answered_ = true;
  become(State::Up);
}

void TunnelStatus::lost(std::string_view why) {
  if (state_ == State::Stopped) return;
  lastError_ = std::string(why);
  answered_ = true;
  become(State::Connecting);
}

void TunnelStatus::stop() { become(State::Stopped); }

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

namespace {

// A tunnel's status on another loop than its tunnel's: its registrations and losses are
// posted there, in order.
class StatusOnLoop final : public tunnel::EventObserver {
 public:
  StatusOnLoop(boost::asio::any_io_executor loop, std::shared_ptr<TunnelStatus> status)
      : loop_(std::move(loop)), status_(std::move(status)) {}

  void registered(const tunnel::Registration& r) override {
    boost::asio::post(loop_, [status = status_, address = std::string(r.address)] {
      status->registered({.address = address});
    });
  }
  void lost(std::string_view why) override {
    boost::asio::post(loop_, [status = status_, why = std::string(why)] { status->lost(why); });
  }

 private:
  boost::asio::any_io_executor loop_;
  std::shared_ptr<TunnelStatus> status_;
};

}  // namespace

TunnelView watchTunnel(tunnel::Client& client, std::string name, std::string kind,
                       std::function<void()> changed,
                       std::optional<boost::asio::any_io_executor> boardLoop) {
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
  if (boardLoop) {
    client.observeEvents(std::make_shared<StatusOnLoop>(std::move(*boardLoop), v.status));
  } else {
    client.observeEvents(v.status);
  }
  return v;
}

}  // namespace portwick::observe
