#pragma once

#include <string_view>

namespace portwick::protocol {

// The line feed that ends an attach message on a data connection belongs to the message,
// not to the stream that follows it. It may arrive with the message or later, as the first
// byte after it; either way it is taken out exactly once, and nothing else is changed.
class AttachLineEnd {
 public:
  // The part of `bytes`, the data connection's next bytes, that belongs to the stream.
  // The first byte decides the rule: no bytes (none arrived yet) decide nothing.
  std::string_view strip(std::string_view bytes);
  // True once the first byte has been seen: later bytes pass unchanged.
  bool settled() const { return settled_; }

 private:
  bool settled_ = false;
};

}  // namespace portwick::protocol
