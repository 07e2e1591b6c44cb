#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace portwick {

// A failure as a value: a text for the user and, when it wraps another error, that error.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // `text` is the whole text shown to the user; `cause` stays retrievable through cause().
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Wraps `cause` with the text "<prefix>: <cause text>".
  static Error wrap(std::string_view prefix, Error cause);

  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace portwick

template <>
struct fmt::formatter<portwick::Error> : fmt::formatter<std::string_view> {
  auto format(const portwick::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
