#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "protocol/message.hpp"

namespace portwick::protocol {

// Appends the wire form of `m` to `out`: one compact JSON object with the keys in field
// order, empty fields left out (but "type" and "created_at" always present), then "\n".
void encodeMessage(const Message& m, std::string& out);

// The wire form of `m`, line feed included.
std::string encodeMessage(const Message& m);

// Decodes one complete JSON value (already accepted by json::Scanner) into a fresh
// Message. Keys match fields regardless of letter case, unknown keys are skipped, null
// leaves a field empty; a value of the wrong kind is an error.
Result<Message> decodeMessage(std::string_view value);

}  // namespace portwick::protocol
