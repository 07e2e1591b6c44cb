#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/local_exchange.hpp"

// Answers requests from a folder, in place of a local service: what an HTTP tunnel whose
// local end is "file:/path" serves.
namespace portwick::http {

struct FileServerOptions {
  std::string root;       // the folder; nothing outside it is ever read
  bool listing = false;   // a folder without index.html is listed (else 403)
  bool dotfiles = false;  // names that begin with "." are served (else 404)
  std::size_t maxBody = std::size_t{256} << 20;  // the most bytes one answer may carry
};

// What of a request the folder's answer depends on.
struct FileRequest {
  std::string_view method;  // GET and HEAD are answered; anything else gets 405
  std::string_view target;  // the path (percent-encoded) and query
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
  std::string_view range;
  std::string_view ifRange;
};

// The answer to `request`: the file (200, or 206 for one satisfiable range, 416 for one
// that is not), 304 when the visitor's copy is current, 301 to add the "/" that a folder's
// path lacks, its index.html, its listing or 403, 404 for what is missing or may not be
// shown (a ".." segment, a name outside the folder through a link, a dot file), 405 for
// other methods. Type from the system's media types (/etc/mime.types) or a built-in table;
// ETag and Last-Modified as common servers make them. Fails when the answer would carry
// more than `maxBody` bytes ("... is larger than the N bytes a reply may carry") or the
// file cannot be read.
Result<LocalResponse> serveFromFolder(const FileServerOptions& options, const FileRequest& request);

// The media type of a file named `name` (by its extension, any letter case):
// application/octet-stream when none is known.
std::string_view mediaTypeFor(std::string_view name);

// "Sun, 06 Nov 1994 08:49:37 GMT", and back (nothing for another form).
std::string httpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

}  // namespace portwick::http
