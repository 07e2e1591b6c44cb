/*
 * Escapes and unescapes URL text under one rule table, mustEscape, which says which bytes a part
 * keeps. escape consults it for each byte bar the query's space, while unescape needs it only to
 * refuse raw host characters. decodeLenient ignores the table and never fails. The functions at
 * the end fix the part, and the unescaping ones drop the error text.
 */
#include "common/url_escape.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace portwick::url {

// Letters and digits stay in each part, and the host is settled wholly in its own branch. "%" is
// never kept, so escaping twice changes the text: "%41" becomes "%2541".
bool mustEscape(unsigned char c, Part part) {
  if (isAsciiAlnum(static_cast<char>(c))) return false;
  if (part == Part::Host) {
    if (isSubDelim(static_cast<char>(c))) return false;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
      case '-':
      case '_':
      case '.':
      case '~':
        return false;
      default:
        return true;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::Path:
          return c == '?';
        case Part::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::QueryComponent:
          return true;
        case Part::Fragment:
          return false;
        // The host has returned above; the case only completes the switch.
        case Part::Host:
          break;
      }
      return true;
    default:
      break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Must come before mustEscape, which would turn the space into "%20". A literal "+" becomes
    // "%2B", so the two stay distinct when decoded.
    if (c == ' ' && part == Part::QueryComponent) {
      out += '+';
    } else if (mustEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // A digit beyond the end counts as -1, so "%4" fails like "%zz"; substr shortens `seq` to
      // what is left for the message.
      const int hi = i + 1 < s.size() ? hexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
      const std::string_view seq = s.substr(i, 3);
      if (hi < 0 || lo < 0) return fail(fmt::format("invalid URL escape {}", quote(seq)));
      // A high digit below 8 means an ASCII byte: a host may hold "%C3" but not "%41".
      if (part == Part::Host && hi < 8 && seq != "%25") {
        return fail(fmt::format("invalid URL escape {}", quote(seq)));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && part == Part::QueryComponent) {
      out += ' ';
    } else {
      // mustEscape is true for non-ASCII bytes too; the 0x80 test lets them through raw.
      if (part == Part::Host && c < 0x80 && mustEscape(c, part)) {
        return fail(fmt::format("invalid character {} in host name", quote(s.substr(i, 1))));
      }
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string decodeLenient(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 &&
               hexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
      i += 2;
    } else {
      // Copies only the "%" of a bad escape, so what follows is still examined: "%%41" gives "%A".
      out += s[i];
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view s) { return escape(s, Part::QueryComponent); }

std::string escapePathSegment(std::string_view s) { return escape(s, Part::PathSegment); }

std::optional<std::string> unescapeQueryComponent(std::string_view s) {
  auto plain = unescape(s, Part::QueryComponent);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::optional<std::string> unescapePath(std::string_view s) {
  // "+" stays as it is. "%2F" becomes "/", no longer distinguishable from a separator, so split
  // segments first.
  auto plain = unescape(s, Part::Path);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace portwick::url
