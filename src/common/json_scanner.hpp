#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace portwick::json {

// Finds where one JSON value ends in a stream of bytes and checks its syntax on the way.
// It is resumable: feed it the pending bytes (the same prefix as before plus whatever
// arrived since) and it continues where it stopped, so a value split into any number of
// pieces is scanned in time linear in its size.
class Scanner {
 public:
  enum class Status { NeedMore, Complete, Failed };

  // Scans `pending` from where the last call stopped. Complete: the value spans
  // [begin(), end()) of `pending`; white space before it is skipped.
  Status scan(std::string_view pending);
  // The stream ended: completes a top-level number, else fails with "EOF" (EndOfStream)
  // when no value had begun and "unexpected EOF" (CutShort) when one had.
  Status finish(std::string_view pending);
  // Starts over for the next value (positions are then relative to the caller's new view).
  void reset();

  bool started() const { return started_; }
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }
  const std::string& error() const { return error_; }
  // EndOfStream or CutShort when finish() failed for want of bytes, else Other.
  Error::Kind errorKind() const { return errorKind_; }

  // Deepest nesting of arrays and objects accepted.
  static constexpr std::size_t kMaxDepth = 10000;

 private:
  enum class State : std::uint8_t {
    BeginValue,
    BeginKeyOrEnd,
    BeginKey,
    Colon,
    AfterMember,
    BeginElementOrEnd,
    AfterElement,
    String,
    StringEscape,
    StringHex,
    Literal,
    Minus,
    Zero,
    Integer,
    Dot,
    Fraction,
    Exponent,
    ExponentSign,
    ExponentDigits,
    Done,
    Failed,
  };

  Status failWith(unsigned char c, std::string_view context);
  Status failText(std::string text, Error::Kind kind = Error::Kind::Other);
  void endValue();
  bool push(char c);
  void startLiteral(const char* word);

  State state_ = State::BeginValue;
  std::vector<char> stack_;  // '{' or '[' per open container
  std::size_t pos_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool started_ = false;
  bool stringIsKey_ = false;
  std::uint8_t hexLeft_ = 0;
  const char* literal_ = nullptr;  // "true", "false" or "null" while one is being read
  std::uint8_t literalIndex_ = 0;  // its next expected letter
  std::string error_;
  Error::Kind errorKind_ = Error::Kind::Other;
};

// Quotes one byte for a syntax error message: 'x', '\n', '\x01'.
std::string quoteChar(unsigned char c);

}  // namespace portwick::json
