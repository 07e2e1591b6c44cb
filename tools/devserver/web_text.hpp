#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Small text helpers of the web side: query values, URLs and HTML (query parsing and
// percent escaping themselves are common/url_query's and common/url_escape's).
namespace portwick::devserver::web {

// The first value of `name` in a query (parsed leniently, as a browser's is), if the
// parameter is present.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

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
