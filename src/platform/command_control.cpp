#include "platform/command_control.hpp"

#include <utility>

namespace portwick::platform {

CommandControl::Hook::Hook(Hook&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), slot_(other.slot_) {}

CommandControl::Hook& CommandControl::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->remove(slot_);
    owner_ = std::exchange(other.owner_, nullptr);
    slot_ = other.slot_;
  }
  return *this;
}

CommandControl::Hook::~Hook() {
  if (owner_ != nullptr) owner_->remove(slot_);
}

void CommandControl::remove(Handler CommandControl::*slot) {
  std::lock_guard lock(mu_);
  this->*slot = nullptr;
}

CommandControl::Hook CommandControl::onReload(Handler handler) {
  std::lock_guard lock(mu_);
  reload_ = std::move(handler);
  return Hook(this, &CommandControl::reload_);
}

CommandControl::Hook CommandControl::onStop(Handler handler) {
  std::lock_guard lock(mu_);
  stop_ = std::move(handler);
  if (stopRequested_ && stop_) stop_();
  return Hook(this, &CommandControl::stop_);
}

void CommandControl::ready() {
  {
    std::lock_guard lock(mu_);
    if (ready_) return;
    ready_ = true;
  }
  if (onReady_) onReady_();
}

void CommandControl::requestReload() {
  std::lock_guard lock(mu_);
  if (reload_) reload_();
}

void CommandControl::requestStop() {
  std::lock_guard lock(mu_);
  stopRequested_ = true;
  if (stop_) stop_();
}

bool CommandControl::stopRequested() const {
  std::lock_guard lock(mu_);
  return stopRequested_;
}

bool CommandControl::isReady() const {
  std::lock_guard lock(mu_);
  return ready_;
}

}  // namespace portwick::platform
