#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

// The head of a request to the local service, written as the local client sends it.
namespace portwick::http {

// Serialises a request head as the local client sends it: the request line, then each
// field in the order added ("Name: value", or "Name:" for an empty value; values trimmed of
// spaces and tabs), then Content-Length and the blank line.
class RequestHead {
 public:
  // Starts "METHOD target HTTP/1.1". Both are sent as they are: check them first.
  RequestHead(std::string_view method, std::string_view target);

  // Adds a field; refuses ("invalid header field name/value ...") a name that is not a
  // token or a value with a control character other than tab.
  Result<void> add(std::string_view name, std::string_view value);
  // Adds a field that is known to be well-formed.
  void addTrusted(std::string_view name, std::string_view value);

  // The finished head, with "Content-Length: n" when `contentLength` is given.
  std::string finish(std::optional<std::size_t> contentLength) &&;

 private:
  std::string text_;
};

}  // namespace portwick::http
