/*
 * Keeps the state that tunnels share: the list of live tunnels, the connections waiting for a
 * client's data connection, and the custom domains by tunnel identity. A visitor task registers a
 * PendingOpen with expectAttach and sleeps on its timer; whoever gets it through findAttach
 * settles it with attach or reject. Nothing here locks, so calls belong on the server's one
 * thread.
 */
#include "hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <random>

namespace portwick::devserver {

namespace asio = boost::asio;

void PendingOpen::attach(asio::ip::tcp::socket socket, std::string bytes) {
  data.emplace(std::move(socket));
  early = std::move(bytes);
  // Cancelling the timer ends the visitor task's wait, and the task then finds data set.
  wake.cancel();
}

void PendingOpen::reject(std::string why) {
  rejected = std::move(why);
  wake.cancel();
}

std::string randomHex(std::size_t n) {
  static std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", device() & 0xff);
  return out;
}

Hub::Hub(const asio::any_io_executor& ex, Options opts, Log log)
    : ex_(ex),
      opts_(std::move(opts)),
      log_(std::move(log)),
      tasks_(ex, [l = log_](const std::string& what) { l("internal error: {}", what); }) {}

std::string Hub::chooseTunnelID(std::string_view requested) const {
  const bool valid =
      !requested.empty() && requested.size() <= 64 &&
      std::all_of(requested.begin(), requested.end(), [](char c) {
        // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
      });
  if (valid && !find(requested)) return std::string(requested);
  for (;;) {
    // Four random bytes give eight hexadecimal digits; the loop draws again if a live tunnel has
    // them.
    std::string id = randomHex(4);
    if (!find(id)) return id;
  }
}

void Hub::add(std::shared_ptr<Tunnel> t) { tunnels_.push_back(std::move(t)); }

void Hub::remove(const Tunnel& t) {
  std::erase_if(tunnels_, [&](const auto& p) { return p.get() == &t; });
}

std::shared_ptr<Tunnel> Hub::find(std::string_view id) const {
  for (const auto& t : tunnels_) {
    if (t->info().id == id) return t;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Tunnel>> Hub::tunnels() const { return tunnels_; }

std::string Hub::newConnID(std::string_view tunnelID, char kind) {
  // The counter is shared by all tunnels: the server's first connection, for tunnel ab and kind c,
  // gets ab-c1, and the next one gets number 2 whatever its tunnel.
  return fmt::format("{}-{}{}", tunnelID, kind, ++nextConn_);
}

void Hub::expectAttach(const std::string& connID, std::shared_ptr<PendingOpen> p) {
  pending_[connID] = std::move(p);
}

void Hub::forgetAttach(const std::string& connID) { pending_.erase(connID); }

std::shared_ptr<PendingOpen> Hub::findAttach(const std::string& connID) const {
  auto it = pending_.find(connID);
  return it == pending_.end() ? nullptr : it->second;
}

void Hub::setCustomDomain(const std::string& tunnelID, std::string domain) {
  domains_[tunnelID] = std::move(domain);
}

std::string Hub::customDomain(const std::string& tunnelID) const {
  auto it = domains_.find(tunnelID);
  return it == domains_.end() ? std::string() : it->second;
}

void Hub::stop() {
  stopping_ = true;
  // tunnels() returns a copy, so the loop stays valid even if closing a tunnel changes tunnels_.
  for (const auto& t : tunnels()) {
    t->close();
    t->link().close("server stopping");
  }
  tasks_.cancelAll();
}

}  // namespace portwick::devserver
