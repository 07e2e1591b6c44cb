#include "tunnel/visitor_access.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/off_loop.hpp"
#include "http/fields.hpp"
#include "net/address_rules.hpp"

namespace portwick::tunnel {

namespace asio = boost::asio;

namespace {

// The most bytes of a visitor's text that a refusal shows when it holds no address.
constexpr std::size_t kShownAddressBytes = 64;

platform::Sha256Digest digestOf(std::string_view s) {
  platform::Sha256 h;
  h.update(s);
  return h.finish();
}

std::string periodText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{} s", static_cast<double>(d.count()) / 1000);
  return fmt::format("{} ms", d.count());
}

std::string_view nounOf(const Config& cfg) {
  if (cfg.Proto == "http") return "request";
  if (cfg.Proto == "udp") return "datagram";
  return "connection";
}

}  // namespace

std::string_view httpVisitorAddress(const protocol::Message& request) {
  // The edge writes the field under its canonical name; a spelling of the visitor's own
  // counts only when that one is missing.
  const std::vector<std::string>* values = nullptr;
  if (auto it = request.Headers.find("X-Forwarded-For"); it != request.Headers.end()) {
    values = &it->second;
  } else {
    for (const auto& [name, v] : request.Headers) {
      if (http::equalsIgnoreCase(name, "X-Forwarded-For")) values = &v;
    }
  }
  if (values == nullptr) return request.RemoteAddr;
  if (values->empty()) return {};
  std::string_view chain = values->back();
  const auto comma = chain.rfind(',');
  if (comma != std::string_view::npos) chain.remove_prefix(comma + 1);
  return http::trimSpace(chain);
}

std::string shownAddress(std::string_view remote) {
  if (auto a = net::visitorAddress(remote)) return a->to_string();
  return std::string(remote.substr(0, kShownAddressBytes));
}

std::string refusalSummaryLine(std::string_view noun,
                               const std::array<std::uint64_t, kRefusalReasonNames.size()>& counts,
                               std::chrono::milliseconds period) {
  std::uint64_t total = 0;
  std::string reasons;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    total += counts[i];
    if (!reasons.empty()) reasons += ", ";
    reasons += fmt::format("{} {}", kRefusalReasonNames[i], counts[i]);
  }
  return fmt::format("refused {} {}{} in the last {} ({})\n", total, noun, total == 1 ? "" : "s",
                     periodText(period), reasons);
}

bool VisitorAccess::needed(const Config& cfg) {
  return !cfg.Auth.empty() || !cfg.Addresses.empty();
}

VisitorAccess::VisitorAccess(asio::any_io_executor ex, const Config& cfg, StatusOutput& out,
                             std::chrono::milliseconds summaryPeriod)
    : ex_(std::move(ex)),
      auth_(std::make_shared<const BasicAuth>(cfg.Auth)),
      passAuth_(cfg.PassAuth),
      addresses_(cfg.Addresses),
      noun_(nounOf(cfg)),
      out_(out),
      period_(summaryPeriod),
      summaryDue_(ex_) {}

VisitorAccess::~VisitorAccess() = default;

std::optional<RefusalReason> VisitorAccess::checkAddress(std::string_view remote) const {
  if (addresses_.empty()) return std::nullopt;
  switch (addresses_.check(net::visitorAddress(remote))) {
    case net::AddressRefusal::kNone:
      return std::nullopt;
    case net::AddressRefusal::kDeny:
      return RefusalReason::Deny;
    case net::AddressRefusal::kNotAllowed:
      return RefusalReason::NotAllowed;
    case net::AddressRefusal::kUnknownAddress:
      break;
  }
  return RefusalReason::UnknownAddress;
}

asio::awaitable<std::optional<RefusalReason>> VisitorAccess::admit(protocol::Message& request) {
  const auto self = shared_from_this();  // a check on a worker may outlast the tunnel
  if (auto why = checkAddress(httpVisitorAddress(request))) co_return why;
  if (auth_->empty()) co_return std::nullopt;
  std::string_view authorization;
  bool found = false;
  for (const auto& [name, values] : request.Headers) {
    if (!found && !values.empty() && http::equalsIgnoreCase(name, "Authorization")) {
      authorization = values.front();
      found = true;
    }
  }
  if (!found || !basicCredentials(authorization)) co_return RefusalReason::Auth;
  const bool valid = co_await credentialsValid(authorization);
  if (!valid) co_return RefusalReason::Auth;
  if (!passAuth_) {
    std::erase_if(request.Headers, [](const auto& entry) {
      return http::equalsIgnoreCase(entry.first, "Authorization");
    });
  }
  co_return std::nullopt;
}

asio::awaitable<bool> VisitorAccess::credentialsValid(std::string_view authorization) {
  // One digest of a value that passed before costs less than checking it again, even
  // against plain passwords (two digests per entry).
  const platform::Sha256Digest digest = digestOf(authorization);
  if (remembered(digest)) co_return true;
  if (!auth_->hasHashes()) {
    const bool valid = auth_->accepts(authorization);  // plain passwords: on the loop
    if (valid) remember(digest);
    co_return valid;
  }
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such twice.
  std::function<bool()> check = [auth = auth_, value = std::string(authorization)] {
    return auth->accepts(value);
  };
  const bool valid = co_await offLoop(std::move(check));
  if (valid) remember(digest);
  co_return valid;
}

bool VisitorAccess::remembered(const platform::Sha256Digest& digest) const {
  return std::find(verified_.begin(), verified_.end(), digest) != verified_.end();
}

void VisitorAccess::remember(const platform::Sha256Digest& digest) {
  if (remembered(digest)) return;  // two requests with the same new credentials
  if (verified_.size() >= kVerifiedCredentials) verified_.pop_front();
  verified_.push_back(digest);
}

void VisitorAccess::refused(const Refusal& r) {
  if (events_) events_->refused(r);
  ++counts_[static_cast<std::size_t>(r.reason)];
  if (summaryArmed_) return;
  // The first refusal after a quiet time opens a period; its line comes at the end of it.
  summaryArmed_ = true;
  summaryDue_.expires_after(period_);
  summaryDue_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->summarize();
  });
}

void VisitorAccess::summarize() {
  if (std::all_of(counts_.begin(), counts_.end(), [](std::uint64_t n) { return n == 0; })) {
    summaryArmed_ = false;  // a quiet period: the next refusal opens a new one
    return;
  }
  out_.print(refusalSummaryLine(noun_, counts_, period_));
  counts_ = {};
  summaryDue_.expires_after(period_);
  summaryDue_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->summarize();
  });
}

}  // namespace portwick::tunnel
