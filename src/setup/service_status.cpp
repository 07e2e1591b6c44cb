/*
 * Turns the state of the tunnels into messages for the service manager. changed() sends a status,
 * with READY=1 the first time no running tunnel is left unanswered; from reloading() to reloaded()
 * it sends nothing, and reloaded() reports the state at the end. The last error is kept between
 * calls.
 */
#include "setup/service_status.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace portwick::setup {

std::string statusText(const observe::TunnelBoard& board, std::string_view lastError) {
  std::size_t running = 0, up = 0;
  for (const auto& t : board.tunnels()) {
    if (!t.running()) continue;
    ++running;
    if (t.status->state() == observe::TunnelStatus::State::Up) ++up;
  }
  std::string out = fmt::format("{} of {} tunnel{} up", up, running, running == 1 ? "" : "s");
  if (!lastError.empty()) {
    out += "; last error: ";
    out += lastError;
  }
  // One line: a status is one field of the datagram.
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

bool everyTunnelAnswered(const observe::TunnelBoard& board) {
  return std::all_of(
      board.tunnels().begin(), board.tunnels().end(),
      [](const observe::TunnelView& t) { return !t.running() || t.status->answered(); });
}

void ServiceStatus::send(const std::string& state) {
  if (notifier_.active()) (void)notifier_.notify(state);
}

void ServiceStatus::changed(const observe::TunnelBoard& board, std::string_view name) {
  if (const auto* t = name.empty() ? nullptr : board.find(name);
      t != nullptr && t->running() &&
      t->status->state() == observe::TunnelStatus::State::Connecting &&
      !t->status->lastError().empty()) {
    // Kept even while nothing may be sent, so that reloaded() can report it; a later recovery does
    // not clear it.
    lastError_ = fmt::format("{}: {}", t->name, t->status->lastError());
  }
  if (!notifier_.active() || reloading_) return;
  std::string state;
  if (!ready_ && everyTunnelAnswered(board)) {
    ready_ = true;
    state = "READY=1\n";
  }
  send(state + "STATUS=" + statusText(board, lastError_));
}

void ServiceStatus::reloading() {
  reloading_ = true;
  send("RELOADING=1");
}

void ServiceStatus::reloaded(const observe::TunnelBoard& board) {
  reloading_ = false;
  // Set without asking everyTunnelAnswered(), so changed() does not send READY=1 once more.
  ready_ = true;
  send("READY=1\nSTATUS=" + statusText(board, lastError_));
}

void ServiceStatus::stopping() { send("STOPPING=1"); }

}  // namespace portwick::setup
