#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tasks.hpp"
#include "log.hpp"
#include "options.hpp"
#include "tunnel.hpp"

namespace portwick::devserver {

// A public TCP connection announced to a client with tcp_open, waiting for the client's
// data connection (or its refusal). Whoever settles it wakes the waiting visitor task.
struct PendingOpen {
  explicit PendingOpen(boost::asio::any_io_executor ex, std::string tunnelID)
      : wake(ex, boost::asio::steady_timer::time_point::max()), tunnelID(std::move(tunnelID)) {}

  void attach(boost::asio::ip::tcp::socket socket, std::string early);
  void reject(std::string why);
  bool settled() const { return data.has_value() || rejected.has_value(); }

  boost::asio::steady_timer wake;
  std::string tunnelID;
  std::optional<boost::asio::ip::tcp::socket> data;  // the attached data connection
  std::string early;  // bytes the client sent after tcp_attach, its line feed included
  std::optional<std::string> rejected;  // the client's tcp_reject reason
};

// The server-wide state that every part shares, on the server's one thread: options, log,
// running tasks, live tunnels, connections waiting to attach, and custom domains.
class Hub {
 public:
  Hub(const boost::asio::any_io_executor& ex, Options opts, Log log);

  boost::asio::any_io_executor executor() const { return ex_; }
  const Options& options() const { return opts_; }
  const Log& log() const { return log_; }
  TaskGroup& tasks() { return tasks_; }
  // The address public listeners bind to (options().publicHost, resolved at start-up).
  const boost::asio::ip::address& publicIP() const { return publicIP_; }
  void setPublicIP(boost::asio::ip::address a) { publicIP_ = a; }

  // The identity for a new tunnel: `requested` when it is a valid identity (letters,
  // digits, ".", "_", "-"; at most 64) that no live tunnel holds, else a fresh one.
  std::string chooseTunnelID(std::string_view requested) const;
  void add(std::shared_ptr<Tunnel> t);
  void remove(const Tunnel& t);
  std::shared_ptr<Tunnel> find(std::string_view id) const;
  // Live tunnels, oldest first.
  std::vector<std::shared_ptr<Tunnel>> tunnels() const;

  // A connection identifier no other connection of the server has had.
  std::string newConnID(std::string_view tunnelID, char kind);
  void expectAttach(const std::string& connID, std::shared_ptr<PendingOpen> p);
  void forgetAttach(const std::string& connID);
  std::shared_ptr<PendingOpen> findAttach(const std::string& connID) const;

  // Custom domains survive reconnections: they belong to the tunnel identity.
  void setCustomDomain(const std::string& tunnelID, std::string domain);
  std::string customDomain(const std::string& tunnelID) const;

  // Closes every tunnel and cancels every task.
  void stop();
  bool stopping() const { return stopping_; }

 private:
  boost::asio::any_io_executor ex_;
  Options opts_;
  Log log_;
  TaskGroup tasks_;
  boost::asio::ip::address publicIP_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  std::map<std::string, std::shared_ptr<PendingOpen>, std::less<>> pending_;
  std::map<std::string, std::string, std::less<>> domains_;
  std::uint64_t nextConn_ = 0;
  bool stopping_ = false;
};

// `n` random bytes as lower-case hexadecimal.
std::string randomHex(std::size_t n);

}  // namespace portwick::devserver
