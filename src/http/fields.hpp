#pragma once

#include <string>
#include <span>
#include <string_view>

// The rules of HTTP header fields that more than one part of the program applies.
namespace portwick::http {

// A non-empty token: the characters allowed in a method or a header field name.
bool isToken(std::string_view s);

// No control character other than horizontal tab (DEL counts as one).
bool isValidFieldValue(std::string_view value);

// `key` with its first letter and every letter after a hyphen in upper case and all other
// letters in lower case (x-forwarded-host becomes X-Forwarded-Host). A key that is not a
// token comes back unchanged.
std::string canonicalKey(std::string_view key);
// Appends canonicalKey(key) to `out` without a string of its own.
void appendCanonicalKey(std::string& out, std::string_view key);
// Whether canonicalKey(key) == key.
bool isCanonicalKey(std::string_view key);
// Rewrites `key` as canonicalKey(key) in place (the length never changes).
void canonicalizeKey(std::span<char> key);

// ASCII comparison without regard to letter case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// `s` without leading and trailing spaces and tabs.
std::string_view trimSpace(std::string_view s);

}  // namespace portwick::http
