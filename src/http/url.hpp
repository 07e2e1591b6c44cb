#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace portwick::http {

// The parts of a URL that decide where a request goes.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address in brackets
  std::string port;    // empty when the URL gives none
  // What a request for the URL asks for: its path, and "?" with the query when it has
  // one (an empty one included); never the fragment.
  std::string target;
};

// Parses an absolute URL the way requests do; fails with "invalid URL: <reason>".
Result<URLParts> parseURL(std::string_view url);

}  // namespace portwick::http
