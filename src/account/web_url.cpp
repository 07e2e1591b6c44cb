/*
 * Splits URL text into parts and writes the parts out again. parseWebURL wraps parseParts, which
 * cuts the text in a fixed order: fragment, scheme, query, authority, and what is left as the
 * path. User name, password and host are stored unescaped and escaped again on output, whereas
 * path and fragment stay raw and pass through escapedForm. The query is copied both ways without
 * its escapes being looked at.
 */
#include "account/web_url.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "common/url_escape.hpp"

namespace portwick::account {

namespace {

using url::escape;
using url::mustEscape;
using url::Part;
using url::unescape;

// Whether `s` is already in a form that may be sent as it is in `part`.
bool validEncoded(std::string_view s, Part part) {
  // A "%" passes without a look at the digits after it. For a parsed URL that is enough, since
  // parseParts has already unescaped the path and fragment once to prove their escapes well
  // formed.
  for (const char ch : s) {
    if (url::isSubDelim(ch)) continue;
    switch (ch) {
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (mustEscape(static_cast<unsigned char>(ch), part)) return false;
    }
  }
  return true;
}

// The form of a raw part to write out: as written when that is valid, else escaped anew.
std::string escapedForm(std::string_view raw, Part part) {
  if (validEncoded(raw, part)) return std::string(raw);
  // Unescaping first keeps an existing escape from being escaped twice: "/a b%20c" fails the check
  // on its space, decodes to "/a b c" and comes out as "/a%20b%20c". Text that cannot be unescaped
  // is returned unchanged.
  auto plain = unescape(raw, part);
  return plain ? escape(*plain, part) : std::string(raw);
}

// Runs on the raw text before unescaping, so a space or a non-ASCII byte has to arrive as a
// percent escape. "@" is allowed because the caller splits at the last one, which can leave
// earlier ones in the user part.
bool validUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAsciiAlnum(ch) || url::isSubDelim(ch)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  // The digits may be missing and their value is not compared with a range, so ":" passes as well
  // as ":3000".
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the port but leaves it in the result, along with any brackets. In "[::1]:3000" the port
// is what follows the last "]", as the colons inside belong to the address; in "localhost:3000" it
// starts at the last colon.
Result<std::string> parseHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port = host.substr(close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!validOptionalPort(port)) {
    return fail(fmt::format("invalid port {} after host", quote(port)));
  }
  return unescape(host, Part::Host);
}

// A scheme is a letter followed by letters, digits, "+", "-" or "." before the first ":";
// anything else before a ":" means there is no scheme.
Result<std::string_view> schemeOf(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return s.substr(0, i);
    }
    return std::string_view();
  }
  return std::string_view();
}

Result<WebURL> parseParts(std::string_view text) {
  WebURL u;
  // The fragment is cut off first, so that a "?", "/" or ":" behind the "#" is not taken for a
  // delimiter of an earlier part. The unescaped text is dropped; the call only proves the escapes
  // valid.
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    u.rawFragment = std::string(text.substr(hash + 1));
    if (auto ok = unescape(u.rawFragment, Part::Fragment); !ok) return fail(ok.error());
    text = text.substr(0, hash);
  }
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  if (text == "*") {
    u.rawPath = "*";
    return u;
  }
  auto scheme = schemeOf(text);
  if (!scheme) return fail(scheme.error());
  for (const char c : *scheme) u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // The added 1 skips the colon after the scheme.
  std::string_view rest = text.substr(scheme->empty() ? 0 : scheme->size() + 1);

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostText = authority;
    // The last "@" ends the user part and the first ":" within it ends the name, so "a:b:c@h"
    // gives name "a", password "b:c" and host "h". Without a colon the whole user part is the name
    // and the password stays unset.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      if (!validUserinfo(user)) return fail("invalid userinfo");
      const auto colon = user.find(':');
      auto name = unescape(user.substr(0, colon), Part::UserPassword);
      if (!name) return fail(name.error());
      u.username = std::move(*name);
      if (colon != std::string_view::npos) {
        auto word = unescape(user.substr(colon + 1), Part::UserPassword);
        if (!word) return fail(word.error());
        u.password = std::move(*word);
      }
      hostText = authority.substr(at + 1);
    }
    auto host = parseHost(hostText);
    if (!host) return fail(host.error());
    u.host = std::move(*host);
  }
  // Only a malformed escape matters here; rawPath keeps the text as written.
  if (auto ok = unescape(rest, Part::Path); !ok) return fail(ok.error());
  u.rawPath = std::string(rest);
  return u;
}

}  // namespace

Result<WebURL> parseWebURL(std::string_view text) {
  auto u = parseParts(text);
  if (!u) return fail(fmt::format("invalid URL {}: {}", quote(text), u.error().text()));
  return u;
}

std::string WebURL::serialise() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || username) {
      if (!host.empty() || !rawPath.empty() || username) out += "//";
      if (username) {
        out += escape(*username, Part::UserPassword);
        if (password) out += ":" + escape(*password, Part::UserPassword);
        out += '@';
      }
      out += escape(host, Part::Host);
    }
    const std::string path = rawPath == "*" ? rawPath : escapedForm(rawPath, Part::Path);
    // Keeps a path without a leading slash from running into the host: host "h" and path "a" give
    // "//h/a".
    if (!path.empty() && path.front() != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      const auto colon = path.find(':');
      if (colon != std::string::npos && colon < path.find('/')) out += "./";
    }
    out += path;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!rawFragment.empty()) out += "#" + escapedForm(rawFragment, Part::Fragment);
  return out;
}

// The result points into the caller's text, which must outlive it, and may be empty: "///" gives
// "".
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace portwick::account
