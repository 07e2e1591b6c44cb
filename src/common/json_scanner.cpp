/*
 * Checks JSON syntax with a byte-driven state machine that can pause at any byte and resume when
 * more input arrives. The state, the stack of open containers and the offset pos_ carry everything
 * between calls, so the caller must pass the same bytes again with new ones appended. scan
 * consumes what is there, endValue picks the state that follows a finished value from the
 * enclosing container, and finish settles what the end of input means. Done and Failed persist
 * until reset.
 */
#include "common/json_scanner.hpp"

#include <fmt/format.h>

#include <array>

#include "common/swar.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace portwick::json {

namespace {

// Skips string bytes that need no attention (not '"', not '\\', not below 0x20), sixteen at
// a time where SSE2 is there (every x86-64): long strings (base64 bodies) are most of the
// bytes of a large message. Returns the first index at or after `j` that may need one, or
// where fewer than sixteen bytes are left.
std::size_t skipPlainStringBytes(const char* p, std::size_t j, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  // A block with a stop byte is not narrowed down here: j stays at its start and the caller's
  // smaller steps find the exact byte.
  while (j + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    // Bytes below 0x20: the unsigned minimum of v and 0x1F equals v.
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, control), v);
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), low);
    if (_mm_movemask_epi8(stop) != 0) break;
    j += 16;
  }
#else
  (void)p;
  (void)n;
#endif
  return j;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes inside a string that end the fast skip: the quote, the backslash, control bytes.
struct StopTable {
  std::array<bool, 256> v{};
  constexpr StopTable() {
    for (unsigned c = 0; c < 0x20; ++c) v[c] = true;
    v['"'] = v['\\'] = true;
  }
};
constexpr StopTable kStop;

}  // namespace

// Bytes outside printable ASCII come out in hexadecimal, so a lone byte of a UTF-8 sequence such
// as 0xC3 becomes '\xc3' and the message stays ASCII.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    default:
      if (c < 0x20 || c >= 0x7F) return fmt::format("'\\x{:02x}'", c);
      return fmt::format("'{}'", static_cast<char>(c));
  }
}

// Needed before scanning another value, because scan otherwise repeats its last outcome. Fields
// such as hexLeft_ and literal_ are left alone since they are set on entry to the states that use
// them.
void Scanner::reset() {
  state_ = State::BeginValue;
  stack_.clear();
  pos_ = begin_ = end_ = 0;
  started_ = false;
  error_.clear();
  errorKind_ = Error::Kind::Other;
}

// Every failure passes through here, so the state, message and kind change together.
Scanner::Status Scanner::failText(std::string text, Error::Kind kind) {
  state_ = State::Failed;
  error_ = std::move(text);
  errorKind_ = kind;
  return Status::Failed;
}

Scanner::Status Scanner::failWith(unsigned char c, std::string_view context) {
  return failText(fmt::format("invalid character {} {}", quoteChar(c), context));
}

void Scanner::startLiteral(const char* word) {
  literal_ = word;
  literalIndex_ = 1;  // the first letter has been seen
  state_ = State::Literal;
}

// Open containers are kept in a vector rather than in recursive calls, so depth costs one byte
// each. The container after the kMaxDepth-th is refused.
bool Scanner::push(char c) {
  if (stack_.size() >= kMaxDepth) return false;
  stack_.push_back(c);
  return true;
}

// Call this after popping a closed container, so that the top is its parent. In [{}] the '}'
// removes '{' and leaves '[', which leads to AfterElement; with nothing left the whole value is
// done.
void Scanner::endValue() {
  if (stack_.empty()) {
    state_ = State::Done;
  } else if (stack_.back() == '{') {
    state_ = State::AfterMember;
  } else {
    state_ = State::AfterElement;
  }
}

Scanner::Status Scanner::scan(std::string_view pending) {
  if (state_ == State::Failed) return Status::Failed;
  if (state_ == State::Done) return Status::Complete;
  const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
  const std::size_t n = pending.size();
  std::size_t i = pos_;

  while (i < n) {
    const unsigned char c = p[i];
    switch (state_) {
      case State::BeginValue:
        if (isSpace(c)) break;
        // Set once per top-level value; nested values also pass through this state and must not
        // move begin_.
        if (!started_) {
          started_ = true;
          begin_ = i;
        }
        switch (c) {
          case '{':
            if (!push('{')) return failText("exceeded max depth");
            state_ = State::BeginKeyOrEnd;
            break;
          case '[':
            if (!push('[')) return failText("exceeded max depth");
            state_ = State::BeginElementOrEnd;
            break;
          case '"':
            stringIsKey_ = false;
            state_ = State::String;
            break;
          case '-':
            state_ = State::Minus;
            break;
          case '0':
            state_ = State::Zero;
            break;
          case 't':
            startLiteral("true");
            break;
          case 'f':
            startLiteral("false");
            break;
          case 'n':
            startLiteral("null");
            break;
          default:
            if (c >= '1' && c <= '9') {
              state_ = State::Integer;
              break;
            }
            return failWith(c, "looking for beginning of value");
        }
        break;

      // Separate from BeginKey so that '}' is accepted directly after '{' but not after a comma:
      // {} passes and {"a":1,} fails.
      case State::BeginKeyOrEnd:
        if (isSpace(c)) break;
        if (c == '}') {
          stack_.pop_back();
          endValue();
          break;
        }
        [[fallthrough]];
      case State::BeginKey:
        if (isSpace(c)) break;
        if (c != '"') return failWith(c, "looking for beginning of object key string");
        stringIsKey_ = true;
        state_ = State::String;
        break;

      case State::Colon:
        if (isSpace(c)) break;
        if (c != ':') return failWith(c, "after object key");
        state_ = State::BeginValue;
        break;

      case State::AfterMember:
        if (isSpace(c)) break;
        if (c == ',') {
          state_ = State::BeginKey;
        } else if (c == '}') {
          stack_.pop_back();
          endValue();
        } else {
          return failWith(c, "after object key:value pair");
        }
        break;

      case State::BeginElementOrEnd:
        if (isSpace(c)) break;
        if (c == ']') {
          stack_.pop_back();
          endValue();
          break;
        }
        // A comma leads to BeginValue instead of back here, which is why [] passes and [1,] fails
        // on the bracket.
        state_ = State::BeginValue;
        continue;  // the same byte begins the first element

      case State::AfterElement:
        if (isSpace(c)) break;
        if (c == ',') {
          state_ = State::BeginValue;
        } else if (c == ']') {
          stack_.pop_back();
          endValue();
        } else {
          return failWith(c, "after array element");
        }
        break;

      case State::String: {
        // Most string bytes need no attention: skip them in a tight loop.
        std::size_t j = i;
        const char* base = pending.data();
        // Narrows the search in steps of sixteen, then eight, then single bytes. The wide loops
        // stop at the block that holds a stop byte, and the last loop lands on it.
        j = skipPlainStringBytes(base, j, n);
        while (j + 8 <= n) {
          const std::uint64_t v = swar::load(base + j);
          if (swar::hasByte(v, '"') || swar::hasByte(v, '\\') || swar::hasLess(v, 0x20)) break;
          j += 8;
        }
        while (j < n && !kStop.v[p[j]]) ++j;
        i = j;
        // The input ran out inside the string. The state stays String and pos_ becomes n, so the
        // next call resumes here; continue avoids the increment that would step past n.
        if (i == n) continue;
        const unsigned char s = p[i];
        if (s == '"') {
          if (stringIsKey_) {
            state_ = State::Colon;
          } else {
            endValue();
          }
        } else if (s == '\\') {
          state_ = State::StringEscape;
        } else {
          return failWith(s, "in string literal");
        }
        break;
      }

      case State::StringEscape:
        switch (c) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            state_ = State::String;
            break;
          case 'u':
            hexLeft_ = 4;
            state_ = State::StringHex;
            break;
          default:
            return failWith(c, "in string escape code");
        }
        break;

      case State::StringHex:
        if (!isHex(c)) return failWith(c, "in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) state_ = State::String;
        break;

      case State::Literal:
        // For "trux" the index is 3 at the 'x', giving: invalid character 'x' in literal true
        // (expecting 'e').
        if (c != static_cast<unsigned char>(literal_[literalIndex_])) {
          return failWith(
              c, fmt::format("in literal {} (expecting '{}')", literal_, literal_[literalIndex_]));
        }
        // The terminating zero of the word marks its end, so a literal completes on its last
        // letter without waiting for another byte.
        if (literal_[++literalIndex_] == 0) endValue();
        break;

      case State::Minus:
        if (c == '0') {
          state_ = State::Zero;
        } else if (c >= '1' && c <= '9') {
          state_ = State::Integer;
        } else {
          return failWith(c, "in numeric literal");
        }
        break;

      case State::Integer:
        if (isDigit(c)) break;
        [[fallthrough]];
      // A leading zero takes no more digits. In [01] the number ends at the '1', which
      // AfterElement then rejects.
      case State::Zero:
        if (c == '.') {
          state_ = State::Dot;
        } else if (c == 'e' || c == 'E') {
          state_ = State::Exponent;
        } else {
          // A number has no closing mark and ends only at a byte that is not part of it. That byte
          // is excluded from the value: "12 " completes with end_ at 2. In a container it is
          // examined again, so the ',' of [12,3] reaches AfterElement.
          endValue();
          if (state_ == State::Done) {
            end_ = i;
            pos_ = i;
            return Status::Complete;
          }
          continue;  // the container state looks at this byte
        }
        break;

      case State::Dot:
        if (!isDigit(c)) return failWith(c, "after decimal point in numeric literal");
        state_ = State::Fraction;
        break;

      case State::Fraction:
        if (isDigit(c)) break;
        if (c == 'e' || c == 'E') {
          state_ = State::Exponent;
          break;
        }
        endValue();
        if (state_ == State::Done) {
          end_ = i;
          pos_ = i;
          return Status::Complete;
        }
        continue;

      // A sign is allowed only directly after the 'e', and ExponentSign demands at least one
      // digit, so 1e+5 passes while 1e+ and 1e+-5 do not.
      case State::Exponent:
        if (c == '+' || c == '-') {
          state_ = State::ExponentSign;
          break;
        }
        [[fallthrough]];
      case State::ExponentSign:
        if (!isDigit(c)) return failWith(c, "in exponent of numeric literal");
        state_ = State::ExponentDigits;
        break;

      case State::ExponentDigits:
        if (isDigit(c)) break;
        endValue();
        if (state_ == State::Done) {
          end_ = i;
          pos_ = i;
          return Status::Complete;
        }
        continue;

      case State::Done:
      case State::Failed:
        break;
    }
    ++i;
    // Values that end on their own last byte, such as strings, literals and containers, finish
    // here, after the increment, so end_ includes that byte.
    if (state_ == State::Done) {
      end_ = i;
      pos_ = i;
      return Status::Complete;
    }
  }
  pos_ = i;
  return Status::NeedMore;
}

// Takes the full pending view, as scan does, and first scans whatever is unread.
Scanner::Status Scanner::finish(std::string_view pending) {
  Status s = scan(pending);
  if (s != Status::NeedMore) return s;
  // Only in these four states is a number complete as it stands. "12" succeeds with end_ at 2,
  // whereas "1." or "1e" is cut short, and so is "[12" because its array is still open.
  if (stack_.empty()) {
    switch (state_) {
      case State::Zero:
      case State::Integer:
      case State::Fraction:
      case State::ExponentDigits:
        state_ = State::Done;
        end_ = pending.size();
        return Status::Complete;
      default:
        break;
    }
  }
  if (started_) return failText("unexpected EOF", Error::Kind::CutShort);
  return failText("EOF", Error::Kind::EndOfStream);
}

}  // namespace portwick::json
