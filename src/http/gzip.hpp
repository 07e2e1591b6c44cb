#pragma once

#include <functional>
#include <memory>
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

}  // namespace portwick::http
