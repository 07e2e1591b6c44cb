#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

// Percent escaping of URLs, shared by the client and the development server: which bytes
// each part of a URL keeps, escaping, strict unescaping (for what we parse and must not
// misread) and lenient decoding (for what a browser sends to the development server).
namespace portwick::url {

// Which part of a URL a byte is escaped for: each keeps its own set of bytes as they are.
enum class Part { Path, PathSegment, Host, UserPassword, QueryComponent, Fragment };

// The sub-delimiters of a URL: ! $ & ' ( ) * + , ; =
constexpr bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether `c` must be escaped in `part`.
bool mustEscape(unsigned char c, Part part);

// `s` with every byte that `part` does not keep as "%" and two upper-case hexadecimal
// digits (a space in a query component as "+").
std::string escape(std::string_view s, Part part);

// Undoes percent escapes (and "+" in a query component). Fails with
// `invalid URL escape "<seq>"` on a bad escape. The host accepts escapes only of non-ASCII
// bytes and of "%" itself, and no byte that would need escaping.
Result<std::string> unescape(std::string_view s, Part part);

// `s` with each valid %XX decoded and, when `plusIsSpace`, "+" as a space; a malformed
// escape is kept as it is.
std::string decodeLenient(std::string_view s, bool plusIsSpace);

// A query component: letters, digits and "-", "_", ".", "~" stay; a space becomes "+";
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string escapeQueryComponent(std::string_view s);

// One path segment: letters, digits and "-", "_", ".", "~", "$", "&", "+", ":", "=", "@"
// stay; every other byte ("/", ";", ",", "?" and the space included) becomes "%" and two
// upper-case hexadecimal digits.
std::string escapePathSegment(std::string_view s);

// Undoes escapeQueryComponent ("+" is a space); nullopt on a bad percent escape.
std::optional<std::string> unescapeQueryComponent(std::string_view s);

// Undoes the percent escapes of a path; nullopt on a bad escape.
std::optional<std::string> unescapePath(std::string_view s);

}  // namespace portwick::url
