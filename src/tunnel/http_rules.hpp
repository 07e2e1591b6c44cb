#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "http/local_exchange.hpp"
#include "http/upstream.hpp"
#include "protocol/message.hpp"

// What an HTTP tunnel reaches besides its one local address, and the rules its requests
// and replies pass through on the way: routes by path, the Host sent, header fields added
// and removed, compression. The decisions are pure; the forwarder applies them.
namespace portwick::tunnel {

// A part of the site that another upstream serves.
struct Route {
  // A prefix of whole path segments: "/api" takes "/api" and "/api/...", never "/apiary";
  // "/" takes everything. It begins with "/" and ends without one (but for "/" itself).
  std::string path;
  http::Upstream upstream;
  bool strip = false;  // the prefix is removed from the target before it goes
  friend bool operator==(const Route&, const Route&) = default;
};

// Fields taken out of a request or a reply (by name, any letter case), then fields put in.
struct HeaderRules {
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, std::string>> add;  // in order; a value is added
  bool empty() const { return remove.empty() && add.empty(); }
  friend bool operator==(const HeaderRules&, const HeaderRules&) = default;
};

// How the Host of a forwarded request is chosen.
inline constexpr std::string_view kHostPreserve = "preserve";  // the visitor's (the default)
inline constexpr std::string_view kHostRewrite = "rewrite";    // the upstream's own host:port

// What an HTTP tunnel reaches and how; the default reaches http://LocalAddr as ever.
struct HTTPReach {
  std::optional<http::Upstream> upstream;  // in place of http://LocalAddr
  std::vector<Route> routes;               // the longest path first (sortRoutes)
  std::string hostHeader;                  // empty or "preserve", "rewrite", or the value
  HeaderRules requestHeaders;
  HeaderRules responseHeaders;
  bool compress = false;  // textual replies over 1 KiB gzipped for visitors that take it
  friend bool operator==(const HTTPReach&, const HTTPReach&) = default;

  // Whether requests go as they always have: to one plain HTTP service, unchanged.
  bool plain() const {
    return !upstream && routes.empty() && (hostHeader.empty() || hostHeader == kHostPreserve) &&
           requestHeaders.empty() && responseHeaders.empty() && !compress;
  }
};

// Orders `routes` as they are matched: the longest path first.
void sortRoutes(std::vector<Route>& routes);

// The first route of `routes` (sorted) whose path takes `target`'s path (before any "?"
// or "#"); null when none does.
const Route* matchRoute(const std::vector<Route>& routes, std::string_view target);

// `target` without the route path `prefix` that takes it, still beginning with "/":
// "/api/users?x" without "/api" is "/users?x", "/api" is "/".
std::string stripPrefix(std::string_view target, std::string_view prefix);

// The Host to send in place of the visitor's for `rule` and the upstream `to`; nothing
// when the visitor's stands (preserve).
std::optional<std::string> hostFor(std::string_view rule, const http::Upstream& to);

// Takes out of `headers` the fields that `rules` remove (by name, any letter case), then
// adds its fields.
void applyHeaderRules(protocol::HeaderMap& headers, const HeaderRules& rules);
void applyHeaderRules(http::LocalResponse& reply, const HeaderRules& rules);

// The smallest body compressed: below it gzip's own framing eats the saving.
inline constexpr std::size_t kMinCompressedBody = 1024;

// Whether the visitor's Accept-Encoding values take gzip: a "gzip" (or "x-gzip") coding, or
// "*" with gzip not refused, with a q-value above 0.
bool acceptsGzip(const protocol::HeaderMap& headers);

// Whether a body of `contentType` is text that compresses: text/*, JSON, JavaScript,
// XML, SVG (and the +json, +xml types).
bool isTextual(std::string_view contentType);

// Whether `reply` to a request of `method` is one to compress: a body over
// kMinCompressedBody of a textual type that the service did not encode, not a part of a
// range (206), nor an answer to HEAD.
bool shouldCompress(std::string_view method, const http::LocalResponse& reply);

// Replaces the body of `reply` with its gzip form and says so: Content-Encoding gzip,
// Content-Length of the new body, Accept-Encoding added to Vary, a strong ETag made weak
// (the bytes are no longer those it named). Fails as gzipEncode does.
Result<void> compressReply(http::LocalResponse& reply);

}  // namespace portwick::tunnel
