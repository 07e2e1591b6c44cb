#include "common/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace portwick {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: halves the table look-ups of the hot loop.
struct PairTable {
  std::array<std::uint16_t, 4096> v{};
  constexpr PairTable() {
    for (unsigned i = 0; i < 4096; ++i) {
      auto a = static_cast<unsigned char>(kAlphabet[i >> 6]);
      auto b = static_cast<unsigned char>(kAlphabet[i & 63]);
      v[i] = static_cast<std::uint16_t>(a | (b << 8));  // little-endian byte order in memory
    }
  }
};
constexpr PairTable kPairs;

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;
constexpr std::uint8_t kSkip = 0xFD;  // CR and LF

struct DecodeTable {
  std::array<std::uint8_t, 256> v{};
  constexpr DecodeTable() {
    for (auto& x : v) x = kInvalid;
    for (unsigned i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    v['='] = kPad;
    v['\r'] = kSkip;
    v['\n'] = kSkip;
  }
};
constexpr DecodeTable kDecode;

// For each position in a quantum, each character's six bits already shifted to where they
// land in the three output bytes (little-endian); anything but the alphabet sets bits
// above them.
constexpr std::uint32_t kPlacedInvalid = 0x01000000;
struct PlacedTable {
  std::array<std::array<std::uint32_t, 256>, 4> v{};
  constexpr PlacedTable() {
    for (unsigned c = 0; c < 256; ++c) {
      const std::uint32_t x = kDecode.v[c];
      if (x >= 64) {
        for (auto& t : v) t[c] = 0x01FFFFFF;
        continue;
      }
      v[0][c] = x << 2;
      v[1][c] = (x >> 4) | ((x & 0xF) << 12);
      v[2][c] = ((x >> 2) << 8) | ((x & 0x3) << 22);
      v[3][c] = x << 16;
    }
  }
};
constexpr PlacedTable kPlaced;

Failure corrupt(std::size_t pos) {
  return fail(fmt::format("illegal base64 data at input byte {}", pos));
}

}  // namespace

void appendBase64(std::string& out, std::string_view data) {
  const std::size_t n = data.size();
  const std::size_t start = out.size();
  const std::size_t total = start + base64EncodedSize(n);
  // resize_and_overwrite: the new room is written once, never zero-filled first. (The size
  // that libstdc++ 12 hands the callback can be the capacity: return our own.)
  out.resize_and_overwrite(total, [&](char* buf, std::size_t) {
    char* dst = buf + start;
    const auto* src = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const std::uint32_t w =
          (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
      const std::uint16_t hi = kPairs.v[w >> 12];
      const std::uint16_t lo = kPairs.v[w & 0xFFF];
      std::memcpy(dst, &hi, 2);
      std::memcpy(dst + 2, &lo, 2);
      dst += 4;
    }
    if (const std::size_t rest = n - i; rest > 0) {
      std::uint32_t w = std::uint32_t{src[i]} << 16;
      if (rest == 2) w |= std::uint32_t{src[i + 1]} << 8;
      dst[0] = kAlphabet[(w >> 18) & 63];
      dst[1] = kAlphabet[(w >> 12) & 63];
      dst[2] = rest == 2 ? kAlphabet[(w >> 6) & 63] : '=';
      dst[3] = '=';
    }
    return total;
  });
}

namespace {

constexpr std::size_t kDecodeFailed = static_cast<std::size_t>(-1);

// Decodes `text` into `dst` (room for text.size() / 4 * 3 + 3 bytes): the decoded size, or
// kDecodeFailed with the offending input position in `errorAt`.
std::size_t decodeInto(unsigned char* dst, std::string_view text, std::size_t& errorAt) {
  auto corrupt = [&errorAt](std::size_t pos) {
    errorAt = pos;
    return kDecodeFailed;
  };
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t w = 0;

  // Fast path: whole quanta of alphabet characters. Each character's table entry already
  // sits in the output bytes it belongs to, so a quantum is four looks-ups, three ORs and
  // one four-byte store (the fourth byte is overwritten by the next quantum, or is slack:
  // the buffer holds three bytes more than whole quanta need).
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 4 <= n) {
      const std::uint32_t x = kPlaced.v[0][src[i]] | kPlaced.v[1][src[i + 1]] |
                              kPlaced.v[2][src[i + 2]] | kPlaced.v[3][src[i + 3]];
      if (x >= kPlacedInvalid) break;
      std::memcpy(dst + w, &x, 4);
      w += 3;
      i += 4;
    }
  }
  while (i + 4 <= n) {
    const std::uint8_t a = kDecode.v[src[i]], b = kDecode.v[src[i + 1]], c = kDecode.v[src[i + 2]],
                       d = kDecode.v[src[i + 3]];
    if ((a | b | c | d) >= 64) break;
    const std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    dst[w] = static_cast<unsigned char>(v >> 16);
    dst[w + 1] = static_cast<unsigned char>(v >> 8);
    dst[w + 2] = static_cast<unsigned char>(v);
    w += 3;
    i += 4;
  }

  // General path: skips CR/LF, handles padding and reports errors.
  std::uint8_t quantum[4];
  std::size_t q = 0;
  std::size_t pads = 0;
  for (; i < n; ++i) {
    const std::uint8_t v = kDecode.v[src[i]];
    if (v == kSkip) continue;
    if (pads > 0) {
      // After padding only more padding that completes the quantum may follow.
      if (v != kPad || q + pads >= 4) return corrupt(i);
      ++pads;
      continue;
    }
    if (v == kInvalid) return corrupt(i);
    if (v == kPad) {
      if (q < 2) return corrupt(i);
      pads = 1;
      continue;
    }
    quantum[q++] = v;
    if (q == 4) {
      const std::uint32_t x = (std::uint32_t{quantum[0]} << 18) |
                              (std::uint32_t{quantum[1]} << 12) | (std::uint32_t{quantum[2]} << 6) |
                              quantum[3];
      dst[w] = static_cast<unsigned char>(x >> 16);
      dst[w + 1] = static_cast<unsigned char>(x >> 8);
      dst[w + 2] = static_cast<unsigned char>(x);
      w += 3;
      q = 0;
    }
  }
  if (pads > 0) {
    if (q + pads != 4) return corrupt(n);
    const std::uint32_t x = (std::uint32_t{quantum[0]} << 18) | (std::uint32_t{quantum[1]} << 12) |
                            (q == 3 ? std::uint32_t{quantum[2]} << 6 : 0);
    dst[w++] = static_cast<unsigned char>(x >> 16);
    if (q == 3) dst[w++] = static_cast<unsigned char>(x >> 8);
  } else if (q != 0) {
    return corrupt(n);
  }
  return w;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  std::size_t errorAt = 0;
  bool failed = false;
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* buf, std::size_t) {
    const std::size_t w = decodeInto(reinterpret_cast<unsigned char*>(buf), text, errorAt);
    failed = w == kDecodeFailed;
    return failed ? 0 : w;
  });
  if (failed) return corrupt(errorAt);
  return out;
}

}  // namespace portwick
