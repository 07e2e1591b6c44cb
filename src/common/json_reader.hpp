#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace portwick::json {

enum class Kind { Null, Bool, Number, String, Object, Array };

// "null", "bool", "number", "string", "object" or "array".
std::string_view kindName(Kind k);

// Parses one complete JSON value whose syntax the Scanner has already accepted (use
// parseDocument for text that has not been scanned). It reads token by token, so fields
// are decoded straight from the text without building a tree. Strings are unescaped by
// the JSON rules; invalid UTF-8 and lone surrogate escapes become U+FFFD.
// The value of a string literal's raw contents (as readRawString gives them): `raw` itself
// when it has no escapes and no byte above 0x7F, else the unescaped value in `scratch`.
std::string_view unescapeView(std::string_view raw, std::string& scratch);

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The kind of the next value.
  Kind peek();
  // Consumes null.
  void readNull();
  // Consumes true or false.
  bool readBool();
  // Consumes a number and gives its literal text.
  std::string_view readNumber();
  // Consumes a string, appending its unescaped value to `out`.
  void readString(std::string& out);
  // Consumes a string and gives the bytes between the quotes, unescaped only when the
  // literal contains escapes or non-ASCII bytes (then `scratch` holds the value).
  std::string_view readStringView(std::string& scratch);
  // Consumes a string and gives the bytes between the quotes exactly as they stand, for a
  // caller that can tell from its own checks whether unescapeView is needed.
  std::string_view readRawString();
  // Consumes "{". Then nextMember() until it returns false.
  void beginObject();
  // Reads the next member's key (unescaped) and the colon; false, consuming "}", at the end.
  bool nextMember(std::string& key);
  // Consumes "[". Then nextElement() until it returns false.
  void beginArray();
  // True when another element follows (then read it); false, consuming "]", at the end.
  bool nextElement();
  // Consumes the next value, whatever it is.
  void skipValue();

 private:
  void skipSpace();
  std::size_t endOfString(std::size_t openQuote) const;

  std::string_view s_;
  std::size_t i_ = 0;
};

// Checks that `text` is exactly one JSON value, optionally surrounded by JSON white space,
// and returns an error naming the first fault otherwise ("unexpected end of JSON input"
// for empty or truncated text).
Result<void> checkDocument(std::string_view text);

// Folds an object key for the case-insensitive field match: ASCII letters to lower case,
// and the two non-ASCII letters that fold onto ASCII ones (U+017F long s, U+212A Kelvin
// sign) to "s" and "k". False when the key holds any other non-ASCII character, which
// none of our (ASCII) keys can match.
bool foldKey(std::string_view key, std::string& out);

// Converts a number literal to int64: fractions, exponents and values out of range fail.
Result<std::int64_t> toInt64(std::string_view number);

}  // namespace portwick::json
