#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace portwick::protocol {

// HTTP header fields: one list of values per name, names in ascending byte order (looked
// up by any text type).
using HeaderMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// An instant in RFC 3339 form. The zero instant (year 1, January 1, midnight UTC) is kept
// as an empty text, which is what every message of ours carries.
struct Timestamp {
  std::string text;  // canonical RFC 3339 text; empty for the zero instant

  bool isZero() const { return text.empty(); }
  // The text written on the wire: "0001-01-01T00:00:00Z" for the zero instant.
  std::string_view wire() const;
  // Parses a strict RFC 3339 date-time ("2006-01-02T15:04:05.999Z", "...+07:00").
  static Result<Timestamp> parse(std::string_view s);
  // `t` in UTC, with as many fraction digits as it needs ("2024-05-06T07:08:09.25Z").
  static Timestamp of(std::chrono::system_clock::time_point t);
  // The instant, to the microsecond (finer digits dropped); nothing for the zero instant.
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> instant() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The one record of the control protocol; every message type uses a subset of it.
// The order of the fields is the order of the keys on the wire.
struct Message {
  std::string Type;
  std::string Token;
  std::string Proto;
  std::string LocalAddr;
  std::string AppProfile;
  std::string TunnelID;
  std::string RequestedTunnelID;
  std::int64_t ListenPort = 0;
  std::int64_t RequestedPort = 0;
  std::string PublicURL;
  std::string PublicTCPHost;
  std::string AutoSRVHost;
  std::string AutoSRVService;
  std::string AutoSRVProto;
  bool AutoSRVConfigured = false;
  std::string AutoSRVError;
  std::string RequestID;
  std::string Method;
  std::string URL;
  std::string Host;
  HeaderMap Headers;
  std::string Body;  // bytes
  std::string Data;  // bytes
  std::int64_t StatusCode = 0;
  std::string ConnID;
  std::string RemoteAddr;
  std::string Error;
  Timestamp CreatedAt;

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace portwick::protocol
