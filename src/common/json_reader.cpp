/*
 * Decodes JSON text on demand by moving one cursor, i_, over a borrowed view, with helpers that
 * check a whole document, fold keys and convert integers. A read method skips white space, takes
 * its token and leaves the cursor behind it, so a caller peeks and then calls the reader for that
 * kind. Containers are walked by a begin call and then next calls until false, with one value
 * consumed between two of them. The readers do not verify syntax, so the text has to pass a scan
 * such as checkDocument first.
 */
#include "common/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "common/json_scanner.hpp"
#include "common/swar.hpp"
#include "common/text.hpp"

namespace portwick::json {

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
  }
  return "value";
}

void Reader::skipSpace() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
}

// Moves past white space only, so the value itself is still unread afterwards. Exhausted text
// gives Null, and a byte that starts no other kind gives Number.
Kind Reader::peek() {
  skipSpace();
  if (i_ >= s_.size()) return Kind::Null;
  switch (s_[i_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    default:
      return Kind::Number;
  }
}

void Reader::readNull() {
  skipSpace();
  i_ = std::min(s_.size(), i_ + 4);
}

// Only the first letter is examined: 't' means true and moves four bytes, anything else means
// false and moves five.
bool Reader::readBool() {
  skipSpace();
  const bool v = i_ < s_.size() && s_[i_] == 't';
  i_ = std::min(s_.size(), i_ + (v ? 4 : 5));
  return v;
}

// Takes the longest run of characters that can occur in a number, without checking their order.
// The result views the input text and is empty when no such character is next, which skipValue
// relies on.
std::string_view Reader::readNumber() {
  skipSpace();
  const std::size_t start = i_;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++i_;
    } else {
      break;
    }
  }
  return s_.substr(start, i_ - start);
}

// Returns the index of the closing quote, or the text's size if there is none; callers clamp the
// cursor for that case. In "a\"b" one backslash precedes the inner quote, so the search goes on;
// in "a\\" two precede the last quote, which escape each other, so it closes the string.
std::size_t Reader::endOfString(std::size_t openQuote) const {
  const char* p = s_.data();
  const std::size_t n = s_.size();
  const std::size_t first = openQuote + 1;
  std::size_t j = first;
  while (j < n) {
    const void* q = std::memchr(p + j, '"', n - j);
    if (q == nullptr) return n;
    const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(q) - p);
    // The quote ends the string unless an odd run of backslashes escapes it.
    std::size_t slashes = 0;
    while (k - slashes > first && p[k - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return k;
    j = k + 1;
  }
  return n;
}

namespace {

// No backslash and no byte above 0x7F: the literal is its own value.
bool isPlainAscii(std::string_view raw) {
  const char* p = raw.data();
  const std::size_t n = raw.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Tests eight bytes per step; the loop below handles the last zero to seven.
    const std::uint64_t v = swar::load(p + i);
    if (swar::hasHigh(v) || swar::hasByte(v, '\\')) return false;
  }
  for (; i < n; ++i) {
    if (p[i] == '\\' || static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

namespace {

// The code unit of a \uXXXX escape at raw[at] (the backslash), or -1.
long readU4(std::string_view raw, std::size_t at) {
  if (at + 6 > raw.size() || raw[at] != '\\' || raw[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hexDigitValue(raw[at + 2 + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Appends to out without clearing it; bytes that need no change are copied and the rest are
// translated one escape or rune at a time.
void unescapeInto(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      if (i + 1 >= raw.size()) break;
      const char e = raw[i + 1];
      switch (e) {
        case 'b':
          out.push_back('\b');
          i += 2;
          continue;
        case 'f':
          out.push_back('\f');
          i += 2;
          continue;
        case 'n':
          out.push_back('\n');
          i += 2;
          continue;
        case 'r':
          out.push_back('\r');
          i += 2;
          continue;
        case 't':
          out.push_back('\t');
          i += 2;
          continue;
        case 'u': {
          long r = readU4(raw, i);
          if (r < 0) return;  // cannot happen after the scanner; stop rather than misread
          i += 6;
          if (r >= 0xD800 && r <= 0xDFFF) {
            const long lo = readU4(raw, i);
            if (r < 0xDC00 && lo >= 0xDC00 && lo <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = kReplacementChar;
            }
          }
          appendUtf8(out, static_cast<char32_t>(r));
          continue;
        }
        default:  // \" \\ \/
          out.push_back(e);
          i += 2;
          continue;
      }
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const Rune r = decodeRune(raw.substr(i));
    if (r.valid) {
      out.append(raw.substr(i, r.size));
    } else {
      appendUtf8(out, kReplacementChar);
    }
    i += r.size;
  }
}

}  // namespace

// The result views either raw or scratch, so it lasts only as long as that storage stays
// unchanged. Scratch is cleared before raw is decoded, hence raw must not point into scratch.
std::string_view unescapeView(std::string_view raw, std::string& scratch) {
  if (isPlainAscii(raw)) return raw;
  scratch.clear();
  unescapeInto(scratch, raw);
  return scratch;
}

std::string_view Reader::readRawString() {
  skipSpace();
  const std::size_t open = i_;
  const std::size_t close = endOfString(open);
  std::string_view raw = s_.substr(open + 1, close > open ? close - open - 1 : 0);
  i_ = std::min(s_.size(), close + 1);
  return raw;
}

std::string_view Reader::readStringView(std::string& scratch) {
  return unescapeView(readRawString(), scratch);
}

// Appends, so a caller reusing a buffer clears it first, as nextMember does.
void Reader::readString(std::string& out) {
  skipSpace();
  const std::size_t open = i_;
  const std::size_t close = endOfString(open);
  std::string_view raw = s_.substr(open + 1, close > open ? close - open - 1 : 0);
  i_ = std::min(s_.size(), close + 1);
  if (isPlainAscii(raw)) {
    out.append(raw);
  } else {
    unescapeInto(out, raw);
  }
}

void Reader::beginObject() {
  skipSpace();
  ++i_;
}

// The previous member's value must already be consumed, since the cursor is expected at a comma, a
// closing brace or the first key.
bool Reader::nextMember(std::string& key) {
  skipSpace();
  if (i_ >= s_.size() || s_[i_] == '}') {
    ++i_;
    return false;
  }
  if (s_[i_] == ',') {
    ++i_;
    skipSpace();
  }
  key.clear();
  readString(key);
  skipSpace();
  ++i_;  // the colon
  return true;
}

void Reader::beginArray() {
  skipSpace();
  ++i_;
}

// Leaves the cursor before the element. If the caller neither reads nor skips it, the next call
// returns true again at the same place.
bool Reader::nextElement() {
  skipSpace();
  if (i_ >= s_.size() || s_[i_] == ']') {
    ++i_;
    return false;
  }
  if (s_[i_] == ',') ++i_;
  return true;
}

void Reader::skipValue() {
  // Iterative, so deep nesting cannot exhaust the stack.
  std::size_t depth = 0;
  // A scalar leaves depth at zero and ends after one pass. For [1,{"a":2}] depth goes 1, 2, 1, 0,
  // with keys, commas and colons passed as separate tokens. Brackets within strings are not
  // counted because a literal is jumped over whole.
  do {
    skipSpace();
    if (i_ >= s_.size()) return;
    const char c = s_[i_];
    switch (c) {
      case '"':
        i_ = std::min(s_.size(), endOfString(i_) + 1);
        break;
      case '{':
      case '[':
        ++depth;
        ++i_;
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        ++i_;
        break;
      case ',':
      case ':':
        ++i_;
        break;
      case 't':
      case 'f':
      case 'n':
        i_ = std::min(s_.size(), i_ + (c == 'f' ? 5 : 4));
        break;
      default:
        if (readNumber().empty()) ++i_;  // never stall on an unexpected byte
    }
  } while (depth > 0);
}

Result<void> checkDocument(std::string_view text) {
  Scanner sc;
  Scanner::Status st = sc.finish(text);
  if (st == Scanner::Status::Failed) {
    // Empty input and truncated input have different kinds in the scanner, but share one message
    // and kind here.
    if (sc.errorKind() != Error::Kind::Other) {
      return fail(Error("unexpected end of JSON input", Error::Kind::CutShort));
    }
    return fail(sc.error());
  }
  // The scanner stops at the end of the first value, so the remainder is checked here. For "01"
  // the value ends after the zero and the '1' is reported.
  for (std::size_t i = sc.end(); i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return fail(fmt::format("invalid character {} after top-level value",
                              quoteChar(static_cast<unsigned char>(c))));
    }
  }
  return {};
}

// Clears out first; when the result is false, out holds just the part folded so far.
bool foldKey(std::string_view k, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < k.size();) {
    const auto c = static_cast<unsigned char>(k[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 2;
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

Result<std::int64_t> toInt64(std::string_view number) {
  std::int64_t v = 0;
  const char* first = number.data();
  const char* last = number.data() + number.size();
  auto [p, ec] = std::from_chars(first, last, v);
  // from_chars stops at the first character it cannot use, so "1.5" and "1e3" parse a leading 1
  // but leave p short of last and fail. Overflow and an empty literal are reported through ec.
  if (ec != std::errc() || p != last) return fail(fmt::format("number {}", number));
  return v;
}

}  // namespace portwick::json
