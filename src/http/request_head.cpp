/*
 * Builds the head in one string: the constructor writes the request line, each added field appends
 * a line, and finish() closes the head and moves the string out, so it must come last.
 */
#include "http/request_head.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/text.hpp"
#include "http/fields.hpp"

namespace portwick::http {

RequestHead::RequestHead(std::string_view method, std::string_view target) {
  text_.reserve(256 + target.size());
  text_.append(method);
  text_.push_back(' ');
  text_.append(target);
  text_.append(" HTTP/1.1\r\n");
}

Result<void> RequestHead::add(std::string_view name, std::string_view value) {
  // Both checks come before anything is appended, so a refused field leaves the head as it was.
  if (!isToken(name)) return fail(fmt::format("invalid header field name {}", quote(name)));
  if (!isValidFieldValue(value)) {
    return fail(fmt::format("invalid header field value for {}", quote(name)));
  }
  addTrusted(name, value);
  return {};
}

void RequestHead::addTrusted(std::string_view name, std::string_view value) {
  value = trimSpace(value);
  text_.append(name);
  text_.push_back(':');
  if (!value.empty()) {
    text_.push_back(' ');
    text_.append(value);
  }
  text_.append("\r\n");
}

std::string RequestHead::finish(std::optional<std::size_t> contentLength) && {
  if (contentLength) {
    text_.append("Content-Length: ");
    text_.append(fmt::format_int(*contentLength).c_str());
    text_.append("\r\n");
  }
  // The blank line ends the head even when no field was added.
  text_.append("\r\n");
  return std::move(text_);
}

}  // namespace portwick::http
