#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace portwick {

// A failure as a value: a text for the user, a kind for the code that decides on it and,
// when it wraps another error, that error. Code decides on the kind, never on the text.
class Error {
 public:
  // What went wrong, for the callers that act on it; a failure nobody tells apart is Other.
  enum class Kind {
    Other,
    EndOfStream,  // the input ended before anything of the next value began
    CutShort,     // the input ended inside a value
    TooLarge,     // a size bound was exceeded
  };

  explicit Error(std::string text, Kind kind = Kind::Other) : text_(std::move(text)), kind_(kind) {}
  // `text` is the whole text shown to the user; `cause` stays retrievable through cause()
  // and its kind becomes this error's kind.
  Error(std::string text, Error cause)
      : text_(std::move(text)),
        kind_(cause.kind_),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Wraps `cause` with the text "<prefix>: <cause text>", keeping its kind.
  static Error wrap(std::string_view prefix, Error cause);

  const std::string& text() const { return text_; }
  // The kind given where the failure was made, carried out through every wrapping.
  Kind kind() const { return kind_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const;

 private:
  std::string text_;
  Kind kind_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace portwick

template <>
struct fmt::formatter<portwick::Error> : fmt::formatter<std::string_view> {
  auto format(const portwick::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
