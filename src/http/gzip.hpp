#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace portwick::http {

// Decodes a gzip stream that arrives piece by piece; several members one after another
// decode as one text.
class GzipDecoder {
 public:
  // Receives decoded bytes; a failure stops the decoding with that error.
  using Output = std::function<Result<void>(std::string_view)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `in` and hands what it yields to `out`. Fails on corrupt input ("gzip: ...").
  Result<void> write(std::string_view in, const Output& out);
  // Fails when the input ended inside a member ("gzip: unexpected EOF").
  Result<void> finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The gzip form of `text`: one member, at zlib's default level. Fails only when zlib cannot
// start ("gzip: encoder unavailable").
Result<std::string> gzipEncode(std::string_view text);

}  // namespace portwick::http
