#include "protocol/message_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/large_buffers.hpp"
#include "protocol/message_fields.hpp"

namespace portwick::protocol {

namespace {

// Opens a member: the separator ('{' for the first, then ','), the quoted key, a colon.
void key(std::string& out, char& sep, std::string_view k) {
  // The caller keeps `sep` across members; it turns into a comma after the first one, so skipped
  // fields leave no stray commas.
  out.push_back(sep);
  sep = ',';
  out.push_back('"');
  out.append(k);
  out.push_back('"');
  out.push_back(':');
}

// The header map of a Message, as the encoder walks it.
struct MapHeaders {
  // Only a reference, so the map must outlive the encoding.
  const HeaderMap& map;

  bool empty() const { return map.empty(); }
  std::size_t estimate() const {
    std::size_t n = 0;
    for (const auto& [name, values] : map) {
      // The 8 covers the quotes, colon, brackets and comma around a name, and the 4 below covers
      // the quotes and comma of a value.
      n += name.size() + 8;
      for (const auto& v : values) n += v.size() + 4;
    }
    return n;
  }
  void write(std::string& out) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, values] : map) {
      if (!first) out.push_back(',');
      first = false;
      json::appendString(out, name);
      out.push_back(':');
      out.push_back('[');
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out.push_back(',');
        json::appendString(out, values[i]);
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
};

// Header fields given as a sorted list, written as the equivalent map would be.
struct ListHeaders {
  // Fields with the same name must stand next to each other, because write() compares each name
  // only with the one before it.
  std::span<const HeaderField> fields;

  bool empty() const { return fields.empty(); }
  std::size_t estimate() const {
    std::size_t n = 0;
    for (const auto& f : fields) n += f.name.size() + f.value.size() + 12;
    return n;
  }
  void write(std::string& out) const {
    out.push_back('{');
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A new name closes the previous list and opens its own; a repeated name adds to the open
      // one. The fields a=1, a=2, b=3 become {"a":["1","2"],"b":["3"]}.
      const bool opens = i == 0 || fields[i].name != fields[i - 1].name;
      if (opens) {
        if (i) out += "],";
        json::appendString(out, fields[i].name);
        out += ":[";
      } else {
        out.push_back(',');
      }
      json::appendString(out, fields[i].value);
    }
    if (!fields.empty()) out.push_back(']');
    out.push_back('}');
  }
};

// Room for the whole encoding in the common case (texts that need no escapes), so that a
// large body is never copied again by the string growing behind it.
template <class Headers>
std::size_t estimateSize(const Message& m, const Headers& headers, std::size_t bodySize) {
  std::size_t n = 64;
  for (const FieldInfo& f : kMessageFields) {
    n += f.key.size() + 8;
    switch (f.kind) {
      case FieldKind::Text:
        n += (m.*f.text).size();
        break;
      case FieldKind::Bytes:
        n += base64EncodedSize(f.text == &Message::Body ? bodySize : (m.*f.text).size());
        break;
      case FieldKind::Integer:
        n += 20;
        break;
      case FieldKind::Headers:
        n += headers.estimate();
        break;
      case FieldKind::Flag:
      case FieldKind::Time:
        n += 32;
        break;
    }
  }
  return n;
}

// A message built in pieces is held in chunks of this size, each filled but for room for
// what follows the body (so that the last one never moves to grow).
constexpr std::size_t kWireChunk = kLargeBuffer;
constexpr std::size_t kChunkHeadroom = 1024;

// Where the body is in the field order: a body that arrives in pieces splits the encoding
// there.
constexpr std::size_t kBodyField = [] {
  std::size_t i = 0;
  while (kMessageFields[i].key != "body") ++i;
  return i;
}();

// Writes the fields [from, to) of the table; `sep` is the separator the next member takes.
template <class Headers>
void encodeFields(const Message& m, const Headers& headers, std::string_view body, std::string& out,
                  char& sep, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const FieldInfo& f = kMessageFields[i];
    switch (f.kind) {
      case FieldKind::Text: {
        const std::string& v = m.*f.text;
        if (v.empty() && !f.alwaysWritten) break;
        key(out, sep, f.key);
        json::appendString(out, v);
        break;
      }
      case FieldKind::Bytes: {
        const std::string_view v = f.text == &Message::Body ? body : std::string_view(m.*f.text);
        if (v.empty()) break;
        key(out, sep, f.key);
        out.push_back('"');
        appendBase64(out, v);
        out.push_back('"');
        break;
      }
      case FieldKind::Integer:
        if (m.*f.integer == 0) break;
        key(out, sep, f.key);
        json::appendInt(out, m.*f.integer);
        break;
      case FieldKind::Flag:
        if (!(m.*f.flag)) break;
        key(out, sep, f.key);
        out += "true";
        break;
      case FieldKind::Headers:
        if (headers.empty()) break;
        key(out, sep, f.key);
        headers.write(out);
        break;
      case FieldKind::Time:
        key(out, sep, f.key);
        out.push_back('"');
        out.append((m.*f.time).wire());
        out.push_back('"');
        break;
    }
  }
}

template <class Headers>
void encodeWith(const Message& m, const Headers& headers, std::string_view body, std::string& out) {
  out.reserve(out.size() + estimateSize(m, headers, body.size()));
  char sep = '{';
  encodeFields(m, headers, body, out, sep, 0, kMessageFields.size());
  out += "}\n";
}

}  // namespace

void encodeMessage(const Message& m, std::string& out) {
  encodeWith(m, MapHeaders{m.Headers}, m.Body, out);
}

// Takes headers and body from the caller without copying them into a Message first; m.Headers and
// m.Body are ignored.
void encodeMessage(const Message& m, std::span<const HeaderField> headers, std::string_view body,
                   std::string& out) {
  encodeWith(m, ListHeaders{headers}, body, out);
}

std::string encodeMessage(const Message& m) {
  std::string out;
  encodeMessage(m, out);
  return out;
}

BodyStreamEncoder::BodyStreamEncoder(WireMessage& out, const Message& m,
                                     std::span<const HeaderField> headers, std::size_t bodyHint)
    : out_(out) {
  const ListHeaders list{headers};
  const std::size_t whole = estimateSize(m, list, bodyHint);
  if (whole > kWireChunk && out_.bytes.empty()) {
    out_.bytes = takeLargeBuffer(std::max(kWireChunk, estimateSize(m, list, 0) + kChunkHeadroom));
  } else {
    out_.bytes.reserve(out_.bytes.size() + std::min(whole, kWireChunk));
  }
  encodeFields(m, list, {}, out_.bytes, sep_, 0, kBodyField);
}

std::string& BodyStreamEncoder::last() { return out_.more.empty() ? out_.bytes : out_.more.back(); }

void BodyStreamEncoder::encode(std::string_view groups) {
  while (!groups.empty()) {
    std::string* to = &last();
    std::size_t room = to->capacity() - to->size();
    room = room > kChunkHeadroom ? room - kChunkHeadroom : 0;
    if (room < 4 && to->size() >= kWireChunk / 2) {
      // A full chunk: the message goes on in a new one rather than moving what it holds.
      out_.more.push_back(takeLargeBuffer(kWireChunk));
      to = &out_.more.back();
      room = kWireChunk - kChunkHeadroom;
    }
    // A small message that its estimate did not fit just grows.
    const std::size_t take = room < 4 ? groups.size() : std::min(groups.size(), room / 4 * 3);
    appendBase64(*to, groups.substr(0, take));
    groups.remove_prefix(take);
  }
}

void BodyStreamEncoder::body(std::string_view piece) {
  if (piece.empty()) return;
  if (!opened_) {
    key(last(), sep_, "body");
    last().push_back('"');
    opened_ = true;
  }
  // Whole groups of three bytes encode without padding, so the pieces' encodings joined
  // are the encoding of the whole: up to two bytes wait for the next piece.
  if (carried_ > 0) {
    while (carried_ < 3 && !piece.empty()) {
      carry_[carried_++] = piece.front();
      piece.remove_prefix(1);
    }
    if (carried_ < 3) return;
    encode(std::string_view(carry_.data(), 3));
    carried_ = 0;
  }
  const std::size_t whole = piece.size() / 3 * 3;
  encode(piece.substr(0, whole));
  for (char c : piece.substr(whole)) carry_[carried_++] = c;
}

void BodyStreamEncoder::end(const Message& m) {
  std::string& to = last();
  if (opened_) {
    appendBase64(to, std::string_view(carry_.data(), carried_));
    to.push_back('"');
  }
  encodeFields(m, ListHeaders{{}}, {}, to, sep_, kBodyField + 1, kMessageFields.size());
  to += "}\n";
}

namespace {

// Compiles only while Message has exactly as many fields as the table lists, so a field
// added to one and not the other is caught here.
[[maybe_unused]] void checkFieldCount(const Message& m) {
  static_assert(kMessageFields.size() == 28);
  [[maybe_unused]] const auto& [f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15,
                                f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28] =
      m;
}

// Returns the index in the table, or -1 for an unknown key. Exact spelling is tried against the
// whole table first, so the folded comparison, which overwrites `scratch`, runs only for keys that
// did not match.
int findField(std::string_view k, std::string& scratch) {
  for (std::size_t i = 0; i < kMessageFields.size(); ++i) {
    if (kMessageFields[i].key == k) return static_cast<int>(i);
  }
  if (!json::foldKey(k, scratch)) return -1;
  for (std::size_t i = 0; i < kMessageFields.size(); ++i) {
    if (kMessageFields[i].key == scratch) return static_cast<int>(i);
  }
  return -1;
}

std::string_view typeName(FieldKind k) {
  switch (k) {
    case FieldKind::Text:
      return "string";
    case FieldKind::Integer:
      return "int64";
    case FieldKind::Flag:
      return "bool";
    case FieldKind::Headers:
      return "header map";
    case FieldKind::Bytes:
      return "bytes";
    case FieldKind::Time:
      return "time";
  }
  return "value";
}

Failure mismatch(std::string_view what, const FieldInfo& f) {
  return fail(fmt::format("json: cannot unmarshal {} into message field {} of type {}", what, f.key,
                          typeName(f.kind)));
}

// A null in place of the whole map leaves `out` as it was. Within the map, a null list becomes an
// empty list and a null value an empty string. Members are stored as they are read, so a mismatch
// further on leaves the earlier ones in `out`.
Result<void> readHeaders(json::Reader& r, HeaderMap& out, const FieldInfo& f) {
  const json::Kind k = r.peek();
  if (k == json::Kind::Null) {
    r.readNull();
    return {};
  }
  if (k != json::Kind::Object) return mismatch(json::kindName(k), f);
  r.beginObject();
  std::string name;
  while (r.nextMember(name)) {
    const json::Kind vk = r.peek();
    if (vk == json::Kind::Null) {
      r.readNull();
      out[name].clear();
      continue;
    }
    if (vk != json::Kind::Array) return mismatch(json::kindName(vk), f);
    std::vector<std::string> values;
    r.beginArray();
    while (r.nextElement()) {
      const json::Kind ek = r.peek();
      if (ek == json::Kind::Null) {
        r.readNull();
        values.emplace_back();
      } else if (ek == json::Kind::String) {
        r.readString(values.emplace_back());
      } else {
        return mismatch(json::kindName(ek), f);
      }
    }
    // Assigned, not appended: when a name comes twice, the later list replaces the earlier one.
    out[name] = std::move(values);
  }
  return {};
}

// Reads one value into the field at `index`, which must be a valid table index. The kind is
// checked before anything is read, so a value of the wrong kind gives an error and leaves the
// field unchanged.
Result<void> readField(json::Reader& r, Message& m, int index, std::string& scratch) {
  const FieldInfo& f = kMessageFields[static_cast<std::size_t>(index)];
  const json::Kind k = r.peek();
  // Header maps are excepted because readHeaders deals with null itself.
  if (k == json::Kind::Null && f.kind != FieldKind::Headers) {
    r.readNull();  // null leaves the field as it was
    return {};
  }
  switch (f.kind) {
    case FieldKind::Text: {
      if (k != json::Kind::String) return mismatch(json::kindName(k), f);
      std::string& dst = m.*f.text;
      dst.clear();
      r.readString(dst);
      return {};
    }
    case FieldKind::Bytes: {
      if (k != json::Kind::String) return mismatch(json::kindName(k), f);
      // Base64 text is plain ASCII: decode the literal as it stands and unescape only
      // when that fails (an escape or a stray byte), which gives the same outcome.
      const std::string_view raw = r.readRawString();
      auto decoded = decodeBase64(raw);
      if (!decoded) {
        const std::string_view value = json::unescapeView(raw, scratch);
        // The same data pointer means that unescaping changed nothing, so a second decode would
        // only fail again; the first error is then reported.
        if (value.data() != raw.data()) decoded = decodeBase64(value);
      }
      if (!decoded) return fail(fmt::format("json: field {}: {}", f.key, decoded.error().text()));
      m.*f.text = std::move(*decoded);
      return {};
    }
    case FieldKind::Integer: {
      if (k != json::Kind::Number) return mismatch(json::kindName(k), f);
      const std::string_view lit = r.readNumber();
      auto v = json::toInt64(lit);
      // The conversion's own error text takes the place of the kind name in the message.
      if (!v) return mismatch(v.error().text(), f);
      m.*f.integer = *v;
      return {};
    }
    case FieldKind::Flag:
      if (k != json::Kind::Bool) return mismatch(json::kindName(k), f);
      m.*f.flag = r.readBool();
      return {};
    case FieldKind::Headers:
      return readHeaders(r, m.*f.headers, f);
    case FieldKind::Time: {
      if (k != json::Kind::String) return mismatch(json::kindName(k), f);
      auto t = Timestamp::parse(r.readStringView(scratch));
      if (!t) return fail(fmt::format("json: field {}: {}", f.key, t.error().text()));
      m.*f.time = std::move(*t);
      return {};
    }
  }
  return {};
}

}  // namespace

// A bare null gives a message with default values, and any other value that is not an object is an
// error. When a key is repeated the last value wins, except that a later null keeps the earlier
// one.
Result<Message> decodeMessage(std::string_view value) {
  json::Reader r(value);
  Message m;
  const json::Kind k = r.peek();
  if (k == json::Kind::Null) return m;
  if (k != json::Kind::Object) {
    return fail(fmt::format("json: cannot unmarshal {} into a message", json::kindName(k)));
  }
  r.beginObject();
  std::string name;
  std::string scratch;
  while (r.nextMember(name)) {
    // findField returns an index and no view into `scratch`, so readField can use the same buffer
    // again.
    const int index = findField(name, scratch);
    if (index < 0) {
      // Unknown keys are ignored, but their value must still be consumed to bring the reader to
      // the next member.
      r.skipValue();
      continue;
    }
    if (auto ok = readField(r, m, index, scratch); !ok) return fail(std::move(ok).error());
  }
  return m;
}

}  // namespace portwick::protocol
