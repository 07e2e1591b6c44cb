#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

// URLs of the web app and its API as the login and custom-domain code builds them: a small
// parser that keeps what it does not need to understand, and its serialiser (query strings
// are common/url_query's, the escaping itself common/url_escape's).
namespace portwick::account {

// A URL split into its parts. Parts keep their text as written (the query and fragment
// raw), except the scheme, which is lower-cased.
struct WebURL {
  std::string scheme;                   // lower case; empty for a relative reference
  std::string opaque;                   // "mailto:x" gives "x": no authority, no path
  std::optional<std::string> username;  // unescaped; set when the URL has a user part
  std::optional<std::string> password;  // unescaped; set when the user part has a ":"
  std::string host;                     // unescaped, with the port ("127.0.0.1:3000")
  std::string rawPath;                  // as written ("/a%20b")
  std::string rawQuery;                 // as written, without the "?"
  bool forceQuery = false;              // a "?" with nothing after it
  std::string rawFragment;              // as written, without the "#"

  // The URL written out again. Parts that were written in a valid form come back as they
  // were; others are escaped (a space in the path becomes %20).
  std::string serialise() const;
};

// Parses an absolute URL or a relative reference. Fails with `invalid URL "<url>": <why>`
// on control characters, a bad percent escape, a bad character in the host name, a port
// that is not a number, a bad user part, or a first path segment holding a colon in a
// URL without a scheme.
Result<WebURL> parseWebURL(std::string_view text);

// `s` without every trailing "/".
std::string_view trimTrailingSlashes(std::string_view s);

}  // namespace portwick::account
