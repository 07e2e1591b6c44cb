#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

// Reading the web API's JSON replies into records of strings, by the program's JSON reader
// rules: keys match without regard to letter case, unknown keys are ignored, a missing or
// null member leaves its field as it was, and a value of another kind is an error.
namespace portwick::account {

// The text of the error (of kind CutShort) for a body that ends before its value does.
inline constexpr std::string_view kCutShort = "unexpected end of JSON input";

// One member of a record: its key in lower case and either the string it fills or the
// members of the nested record it holds.
struct ReplyField {
  std::string_view key;
  std::string* text = nullptr;
  std::span<const ReplyField> record = {};
};

// Decodes the first JSON value of `body` (white space before it allowed, whatever follows
// it ignored, as a reader that stops after one value) into the record `fields`, called
// `what` in errors. A top-level null changes nothing.
Result<void> decodeFirstValue(std::string_view body, std::span<const ReplyField> fields,
                              std::string_view what);

// The same for a body that must be exactly one JSON value, white space around it allowed.
Result<void> decodeOnlyValue(std::string_view body, std::span<const ReplyField> fields,
                             std::string_view what);

}  // namespace portwick::account
