/*
 * Settles on the first non-empty piece, whatever its first byte, and then passes everything.
 */
#include "protocol/attach_line_end.hpp"

namespace portwick::protocol {

std::string_view AttachLineEnd::strip(std::string_view bytes) {
  if (settled_ || bytes.empty()) return bytes;
  settled_ = true;
  if (bytes.front() == '\n') bytes.remove_prefix(1);
  return bytes;
}

}  // namespace portwick::protocol
