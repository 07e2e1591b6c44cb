/*
 * Checks and rewrites header text by ASCII rules alone, whatever the locale. One table built at
 * compile time decides what a token is, and the canonical-key functions consult it first and leave
 * a non-token alone. They share one walk: a flag starts true, asks for upper case, and after each
 * character is true again only if that was a hyphen.
 */
#include "http/fields.hpp"

#include <array>

namespace portwick::http {

namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr std::array<bool, 256> kTokenChar = makeTokenTable();

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  // Unsigned, because the byte indexes the table: bytes from 0x80 up land in its false half.
  for (unsigned char c : s) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

bool isValidFieldValue(std::string_view value) {
  // Read as unsigned, so bytes from 0x80 up pass; as signed chars they would be negative, fall
  // below 0x20 and be refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string canonicalKey(std::string_view key) {
  std::string out;
  appendCanonicalKey(out, key);
  return out;
}

void appendCanonicalKey(std::string& out, std::string_view key) {
  if (!isToken(key)) {
    out.append(key);
    return;
  }
  bool up = true;
  for (char c : key) {
    c = up ? upper(c) : lower(c);
    out.push_back(c);
    up = c == '-';
  }
}

void canonicalizeKey(std::span<char> key) {
  if (!isToken(std::string_view(key.data(), key.size()))) return;
  bool up = true;
  for (char& c : key) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
}

bool isCanonicalKey(std::string_view key) {
  // A non-token, the empty key included, is its own canonical form.
  if (!isToken(key)) return true;
  bool up = true;
  for (char c : key) {
    if (c != (up ? upper(c) : lower(c))) return false;
    up = c == '-';
  }
  return true;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace portwick::http
