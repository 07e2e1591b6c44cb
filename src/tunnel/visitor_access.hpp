#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "protocol/message.hpp"
#include "tunnel/config.hpp"
#include "tunnel/events.hpp"
#include "tunnel/status_output.hpp"

// Who gets in: a tunnel's access rules (Config's Auth, PassAuth and Addresses) applied to
// each visitor before the local service sees anything of it, and every refusal reported.
namespace portwick::tunnel {

// Authorization values kept per tunnel as verified, so that a busy visitor pays a password
// hash once.
inline constexpr std::size_t kVerifiedCredentials = 64;

// The address an HTTP request's visitor has as the edge reports it: the last entry of its
// X-Forwarded-For field (the edge's own view; the entries before it are the visitor's to
// write) when the request has the field, else the message's remote_addr.
std::string_view httpVisitorAddress(const protocol::Message& request);

// `remote` as a refusal shows it: the address it holds, or its first bytes when it is none.
std::string shownAddress(std::string_view remote);

// The terminal's line for refusals over `period`: "refused 37 requests in the last 10 s
// (auth 35, deny 2)"; `noun` is the singular of what was refused (request, connection,
// datagram).
std::string refusalSummaryLine(std::string_view noun,
                               const std::array<std::uint64_t, kRefusalReasonNames.size()>& counts,
                               std::chrono::milliseconds period);

class VisitorAccess : public std::enable_shared_from_this<VisitorAccess> {
 public:
  // Whether `cfg` has any rule to apply.
  static bool needed(const Config& cfg);

  // The rules of `cfg`; the summary lines go to `out` at most once per `summaryPeriod`,
  // timed on `ex`.
  VisitorAccess(boost::asio::any_io_executor ex, const Config& cfg, StatusOutput& out,
                std::chrono::milliseconds summaryPeriod);
  ~VisitorAccess();
  VisitorAccess(const VisitorAccess&) = delete;
  VisitorAccess& operator=(const VisitorAccess&) = delete;

  // Reports every refusal from now on to `events` too (none: nullptr).
  void observeEvents(std::shared_ptr<EventObserver> events) { events_ = std::move(events); }

  // The address rules' verdict on a visitor that the edge reports as `remote`: nothing when
  // it gets in.
  std::optional<RefusalReason> checkAddress(std::string_view remote) const;

  // Whether an http_request may go on to the local service: nothing when it may (its
  // Authorization field then taken out, unless the tunnel passes it on), else why not. A
  // password hash is checked on a worker thread, never on the loop, and the Authorization
  // values that passed are remembered (kVerifiedCredentials of them, by their digest).
  boost::asio::awaitable<std::optional<RefusalReason>> admit(protocol::Message& request);

  // Reports a refusal: to the events' observer, and in the next summary line.
  void refused(const Refusal& r);

  bool asksForCredentials() const { return !auth_->empty(); }
  // Whether the Authorization field goes on to the local service.
  bool passesCredentials() const { return passAuth_; }
  // Authorization values verified and remembered now.
  std::size_t rememberedCredentials() const { return verified_.size(); }

 private:
  // Whether `authorization` carries credentials of the tunnel.
  boost::asio::awaitable<bool> credentialsValid(std::string_view authorization);
  void remember(const platform::Sha256Digest& digest);
  bool remembered(const platform::Sha256Digest& digest) const;
  // Prints the summary of the period that ended, and waits for the next while refusals come.
  void summarize();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const BasicAuth> auth_;  // shared with the workers that check hashes
  bool passAuth_ = false;
  net::AddressRules addresses_;
  std::string_view noun_;  // what the tunnel's visitors send: request, connection, datagram
  StatusOutput& out_;
  std::chrono::milliseconds period_;
  std::shared_ptr<EventObserver> events_;
  std::deque<platform::Sha256Digest> verified_;                     // newest last
  std::array<std::uint64_t, kRefusalReasonNames.size()> counts_{};  // since the last line
  boost::asio::steady_timer summaryDue_;
  bool summaryArmed_ = false;
};

}  // namespace portwick::tunnel
