// Feeds arbitrary bytes to the message decoder, whole and split at a byte taken from the
// input, and checks that both ways agree. Any crash, hang or disagreement is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/message_codec.hpp"
#include "protocol/message_decoder.hpp"

namespace {

// Whatever decodes must encode and decode again to the same message.
void checkRoundTrip(const portwick::protocol::Message& m) {
  std::string wire = portwick::protocol::encodeMessage(m);
  wire.pop_back();  // the line feed
  auto again = portwick::protocol::decodeMessage(wire);
  if (!again || !(*again == m)) std::abort();
}

// `failed` tells an error apart from a message whose text happens to hold "E:".
std::string drain(portwick::protocol::MessageDecoder& d, bool atEnd, bool& failed) {
  std::string log;
  for (;;) {
    auto m = d.next();
    if (!m) break;
    if (!*m) {
      failed = true;
      return log + "E:" + m->error().text();
    }
    checkRoundTrip(**m);
    log += portwick::protocol::encodeMessage(**m);
  }
  if (atEnd) {
    auto last = d.finish();
    failed = failed || !last;
    log += last ? portwick::protocol::encodeMessage(*last) : "E:" + last.error().text();
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);

  portwick::protocol::MessageDecoder whole;
  whole.feed(input);
  bool wholeFailed = false;
  const std::string a = drain(whole, true, wholeFailed);

  portwick::protocol::MessageDecoder pieces;
  std::string b;
  bool piecesFailed = false;
  pieces.feed(input.substr(0, split));
  b += drain(pieces, false, piecesFailed);
  if (!piecesFailed) {
    pieces.feed(input.substr(split));
    b += drain(pieces, true, piecesFailed);
  }
  if (a != b) std::abort();
  return 0;
}
