#include "http/gzip.hpp"

#include <zlib.h>

#include <string>

namespace portwick::http {

namespace {

constexpr std::size_t kOutputPiece = std::size_t{64} << 10;
// zlib's window bits plus 16: expect a gzip header and trailer.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

}  // namespace

struct GzipDecoder::State {
  z_stream zs{};
  bool ready = false;
  bool inMember = false;  // bytes of a member have been taken and its end not yet seen
  std::unique_ptr<unsigned char[]> out =
      std::make_unique_for_overwrite<unsigned char[]>(kOutputPiece);
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  state_->ready = inflateInit2(&state_->zs, kGzipWindowBits) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->ready) inflateEnd(&state_->zs);
}

Result<void> GzipDecoder::write(std::string_view in, const Output& out) {
  State& s = *state_;
  if (!s.ready) return fail("gzip: decoder unavailable");
  s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.zs.avail_in = static_cast<uInt>(in.size());
  bool outputFull = false;
  // A full buffer may mean that zlib holds more output though the input is used up, so inflate
  // runs again: 150 KiB from one piece comes out as 64, 64 and 22.
  while (s.zs.avail_in > 0 || outputFull) {
    if (!s.inMember) {
      // A member is opened only when there is input for it, or a stream ending right after one
      // would look cut off.
      if (s.zs.avail_in == 0) break;
      inflateReset(&s.zs);
      s.inMember = true;
    }
    s.zs.next_out = s.out.get();
    s.zs.avail_out = static_cast<uInt>(kOutputPiece);
    const int rc = inflate(&s.zs, Z_NO_FLUSH);
    const std::size_t produced = kOutputPiece - s.zs.avail_out;
    outputFull = s.zs.avail_out == 0;
    if (produced > 0) {
      if (auto r = out(std::string_view(reinterpret_cast<const char*>(s.out.get()), produced));
          !r) {
        return r;
      }
    }
    if (rc == Z_STREAM_END) {
      s.inMember = false;
      outputFull = false;
      continue;
    }
    if (rc == Z_BUF_ERROR && s.zs.avail_in == 0) break;  // needs more input
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(std::string("gzip: ") + (s.zs.msg != nullptr ? s.zs.msg : "corrupt data"));
    }
  }
  return {};
}

Result<void> GzipDecoder::finish() const {
  if (state_->inMember) return fail("gzip: unexpected EOF");
  return {};
}

Result<std::string> gzipEncode(std::string_view text) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("gzip: encoder unavailable");
  }
  std::string out;
  out.resize_and_overwrite(deflateBound(&zs, static_cast<uLong>(text.size())),
                           [&](char* at, std::size_t room) {
                             zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
                             zs.avail_in = static_cast<uInt>(text.size());
                             zs.next_out = reinterpret_cast<Bytef*>(at);
                             zs.avail_out = static_cast<uInt>(room);
                             // The bound holds the whole stream: one call finishes it.
                             deflate(&zs, Z_FINISH);
                             return room - zs.avail_out;
                           });
  deflateEnd(&zs);
  return out;
}

}  // namespace portwick::http
