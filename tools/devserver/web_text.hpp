#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Small text helpers of the web side: query strings, URLs and HTML (percent escaping itself
// is common/url_escape's).
namespace portwick::devserver::web {

// The query's parameters in order, names and values decoded ("+" is a space, %XX a byte).
// A malformed escape is kept as it is.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);

// The first value of `name`, if the parameter is present.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// The path and the query of a request target ("/a?b=1" gives "/a" and "b=1").
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target);

// True for an http URL whose host is a loopback address (127.0.0.0/8, localhost, [::1]):
// the only places the login page sends a browser back to.
bool isLoopbackHTTPURL(std::string_view url);

// `url` with the parameters appended to its query ("?" or "&" as needed), before any
// fragment.
std::string appendQuery(std::string_view url,
                        const std::vector<std::pair<std::string, std::string>>& params);

// `s` safe inside HTML text and attribute values.
std::string escapeHTML(std::string_view s);

// True for a host name that a custom domain may be: dot-separated labels of letters,
// digits and inner hyphens, at most 253 characters, with one optional trailing dot.
bool isDomainName(std::string_view s);

}  // namespace portwick::devserver::web
