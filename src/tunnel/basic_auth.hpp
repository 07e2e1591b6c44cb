#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/crypto.hpp"

// Who may use an HTTP tunnel: user names and passwords checked against a request's
// Authorization field before the request reaches the local service.
namespace portwick::tunnel {

// The realm that a refusal names in its WWW-Authenticate field.
inline constexpr std::string_view kBasicAuthRealm = "portwick";
// The shortest password taken as it is (a hash is taken whatever its length).
inline constexpr std::size_t kMinPlainPassword = 8;

class BasicAuth {
 public:
  // The credentials of `entries`, each "user:password": a password of at least 8
  // characters, or a crypt(3) hash ("$2b$"/"$2y$" bcrypt, "$y$" yescrypt, "$6$" SHA-512)
  // that this system can check. Fails naming the entry by its user, never by its password:
  // "basic-auth entry 2 (user \"ops\"): the password is shorter than 8 characters".
  static Result<BasicAuth> parse(const std::vector<std::string>& entries);

  bool empty() const { return entries_.empty(); }
  // Whether a password is given as it is (a file holding one is kept from other users).
  bool hasPlainPasswords() const;
  // Whether checking a request may compute a password hash (slow: keep it off the loop).
  bool hasHashes() const;

  // Whether `authorization`, the value of a request's Authorization field, carries the
  // credentials of one entry. The comparisons of names and plain passwords take the same
  // time whatever the values and however many entries match part way; a hash is computed
  // only for the entry whose user matches.
  bool accepts(std::string_view authorization) const;

  friend bool operator==(const BasicAuth& a, const BasicAuth& b) { return a.source_ == b.source_; }

 private:
  struct Entry {
    platform::Sha256Digest user;
    platform::Sha256Digest password;  // plain passwords only
    std::string hash;                 // hashed ones only
  };
  std::vector<Entry> entries_;
  std::vector<std::string> source_;  // as given: tells one configuration from another
};

// The user and password of a Basic Authorization value ("Basic dXNlcjpwYXNz"); nothing
// when it is no such value.
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> basicCredentials(std::string_view authorization);

}  // namespace portwick::tunnel
