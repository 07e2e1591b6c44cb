/*
 * Decodes JSON replies into strings owned by the caller, which a table of ReplyField entries
 * points to. Both entry points check the syntax first and then call readValue, which settles the
 * top-level kind and passes an object on to readRecord; that one calls itself for nested records.
 * The order matters because readRecord does not ask the reader about syntax errors.
 */
#include "account/reply_json.hpp"

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/json_scanner.hpp"

namespace portwick::account {

namespace {

// Strings are filled as their members are met, so an error part-way leaves the earlier ones
// changed. The path is the dotted prefix for errors: inside "user", the member "id" is reported as
// "user.id".
Result<void> readRecord(json::Reader& r, std::span<const ReplyField> fields, std::string_view what,
                        std::string_view path) {
  r.beginObject();
  std::string key, folded;
  while (r.nextMember(key)) {
    const ReplyField* field = nullptr;
    if (json::foldKey(key, folded)) {
      for (const auto& f : fields) {
        if (f.key == folded) field = &f;
      }
    }
    const json::Kind kind = r.peek();
    if (field == nullptr || kind == json::Kind::Null) {
      r.skipValue();
      continue;
    }
    const std::string name =
        path.empty() ? std::string(field->key) : fmt::format("{}.{}", path, field->key);
    if (field->text != nullptr) {
      if (kind != json::Kind::String) {
        return fail(fmt::format("json: cannot unmarshal {} into {} field {} of type string",
                                json::kindName(kind), what, name));
      }
      // Emptied before each read, so a repeated key ends with its last value.
      field->text->clear();
      r.readString(*field->text);
      continue;
    }
    if (kind != json::Kind::Object) {
      return fail(fmt::format("json: cannot unmarshal {} into {} field {} of type object",
                              json::kindName(kind), what, name));
    }
    if (auto ok = readRecord(r, field->record, what, name); !ok) return ok;
  }
  return {};
}

Result<void> readValue(std::string_view value, std::span<const ReplyField> fields,
                       std::string_view what) {
  json::Reader r(value);
  const json::Kind top = r.peek();
  if (top == json::Kind::Null) return {};
  if (top != json::Kind::Object) {
    return fail(fmt::format("json: cannot unmarshal {} into {}", json::kindName(top), what));
  }
  return readRecord(r, fields, what, "");
}

}  // namespace

Result<void> decodeFirstValue(std::string_view body, std::span<const ReplyField> fields,
                              std::string_view what) {
  json::Scanner sc;
  if (sc.finish(body) == json::Scanner::Status::Failed) {
    if (sc.errorKind() != Error::Kind::Other) {
      return fail(Error(std::string(kCutShort), Error::Kind::CutShort));
    }
    return fail(sc.error());
  }
  // Only the scanned value reaches the reader: for {"a":1} followed by other text, that is the
  // first 7 characters.
  return readValue(body.substr(sc.begin(), sc.end() - sc.begin()), fields, what);
}

Result<void> decodeOnlyValue(std::string_view body, std::span<const ReplyField> fields,
                             std::string_view what) {
  if (auto ok = json::checkDocument(body); !ok) return ok;
  return readValue(body, fields, what);
}

}  // namespace portwick::account
