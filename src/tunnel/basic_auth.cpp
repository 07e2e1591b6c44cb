#include "tunnel/basic_auth.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "http/fields.hpp"
#include "platform/password_hash.hpp"

namespace portwick::tunnel {

namespace {

platform::Sha256Digest digestOf(std::string_view s) {
  platform::Sha256 h;
  h.update(s);
  return h.finish();
}

// Equal digests, in the same time whatever they hold.
bool sameDigest(const platform::Sha256Digest& a, const platform::Sha256Digest& b) {
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

bool looksHashed(std::string_view password) {
  for (std::string_view prefix : {"$2b$", "$2y$", "$2a$", "$y$", "$6$", "$5$", "$gy$", "$7$"}) {
    if (password.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<BasicCredentials> basicCredentials(std::string_view authorization) {
  authorization = http::trimSpace(authorization);
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !http::equalsIgnoreCase(authorization.substr(0, space), "Basic")) {
    return std::nullopt;
  }
  auto decoded = decodeBase64(http::trimSpace(authorization.substr(space + 1)));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Result<BasicAuth> BasicAuth::parse(const std::vector<std::string>& entries) {
  BasicAuth out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view entry = entries[i];
    const auto colon = entry.find(':');
    const std::string_view user = entry.substr(0, colon);
    auto refuse = [&](std::string_view why) {
      return fail(user.empty() || colon == std::string_view::npos
                      ? fmt::format("basic-auth entry {}: {}", i + 1, why)
                      : fmt::format("basic-auth entry {} (user {}): {}", i + 1, quote(user), why));
    };
    if (colon == std::string_view::npos) return refuse("not user:password");
    if (user.empty()) return refuse("the user name is empty");
    const std::string_view password = entry.substr(colon + 1);
    Entry e{digestOf(user), {}, {}};
    if (looksHashed(password)) {
      if (!platform::canCheckHash(password)) {
        return refuse("the password hash is of a kind this system cannot check");
      }
      e.hash = std::string(password);
    } else {
      if (password.size() < kMinPlainPassword) {
        return refuse(fmt::format("the password is shorter than {} characters", kMinPlainPassword));
      }
      e.password = digestOf(password);
    }
    out.entries_.push_back(std::move(e));
    out.source_.emplace_back(entry);
  }
  return out;
}

bool BasicAuth::hasPlainPasswords() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.hash.empty(); });
}

bool BasicAuth::hasHashes() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.hash.empty(); });
}

bool BasicAuth::accepts(std::string_view authorization) const {
  const auto given = basicCredentials(authorization);
  // A missing or malformed value is compared all the same, as an empty user and password.
  const auto user = digestOf(given ? std::string_view(given->user) : std::string_view());
  const auto password = digestOf(given ? std::string_view(given->password) : std::string_view());
  bool accepted = false;
  for (const Entry& e : entries_) {
    // No early exit: every entry costs the same two comparisons.
    const bool userMatches = sameDigest(e.user, user);
    const bool passwordMatches = sameDigest(e.password, password);
    if (!e.hash.empty()) {
      if (userMatches && given) {
        auto matched = platform::passwordMatchesHash(given->password, e.hash);
        accepted |= matched && *matched;
      }
      continue;
    }
    accepted |= userMatches && passwordMatches && given.has_value();
  }
  return accepted;
}

}  // namespace portwick::tunnel
