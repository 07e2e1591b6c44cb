#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/message.hpp"

namespace portwick::protocol {

// Appends the wire form of `m` to `out`: one compact JSON object with the keys in field
// order, empty fields left out (but "type" and "created_at" always present), then "\n".
void encodeMessage(const Message& m, std::string& out);

// The wire form of `m`, line feed included.
std::string encodeMessage(const Message& m);

// One header field value, for messages whose header map is given as a list.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Appends the wire form of a message with the fields of `m` but for its header map and
// body, which are `headers` and `body` instead (m.Headers and m.Body are not read): the
// bytes encodeMessage writes for the equivalent Message, without building its map. The
// list must be in ascending byte order of names, a name's values next to each other in
// their order (a stable sort by name gives that).
void encodeMessage(const Message& m, std::span<const HeaderField> headers, std::string_view body,
                   std::string& out);

// One message in its wire form, ready to be written: `bytes`, then each of `more` (a large
// message built in pieces is held in chunks, never moved to grow).
struct WireMessage {
  std::string bytes;
  std::vector<std::string> more;

  std::size_t size() const {
    std::size_t n = bytes.size();
    for (const auto& m : more) n += m.size();
    return n;
  }
};

// The wire form of a message whose body arrives in pieces, written as they come: the
// fields before the body at construction, each piece encoded at once, the fields after it
// at end(). The bytes are those that encodeMessage writes for the same message with the
// pieces joined as its body (and `headers` as its header map, listed as encodeMessage
// takes them). A large body fills chunks of a MiB (kept buffers, see large_buffers.hpp)
// as it comes, so the message holds what has arrived and no more.
class BodyStreamEncoder {
 public:
  // Appends the fields of `m` that come before the body to `out`, sized for a body of
  // `bodyHint` bytes. m.Body and m.Headers are not read.
  BodyStreamEncoder(WireMessage& out, const Message& m, std::span<const HeaderField> headers,
                    std::size_t bodyHint);
  // Appends the next piece of the body.
  void body(std::string_view piece);
  // Appends the fields of `m` that come after the body, and the line end.
  void end(const Message& m);

 private:
  std::string& last();
  // Appends the encoding of whole three-byte groups, chunk after chunk.
  void encode(std::string_view groups);

  WireMessage& out_;
  char sep_ = '{';
  bool opened_ = false;  // the body's key is written
  std::array<char, 3> carry_{};
  std::size_t carried_ = 0;
};

// Decodes one complete JSON value (already accepted by json::Scanner) into a fresh
// Message. Keys match fields regardless of letter case, unknown keys are skipped, null
// leaves a field empty; a value of the wrong kind is an error.
Result<Message> decodeMessage(std::string_view value);

}  // namespace portwick::protocol
