#include "common/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PORTWICK_BASE64_X86 1
#endif

#ifdef PORTWICK_BASE64_X86
// Twenty-four bytes into thirty-two characters per step with AVX2: each lane gathers four
// groups of three bytes into four 32-bit slots, two multiplies spread each group's four
// six-bit values into bytes, and one table look-up on a range index turns each value into
// its character. Reads 28 bytes per step (two overlapping 16-byte loads), so it stops four
// bytes early; the scalar loop does the rest.
__attribute__((target("avx2"))) void encodeBlocksAvx2(const unsigned char* src, std::size_t n,
                                                      std::size_t& i, char* dst) {
  const __m256i gather = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i maskAC = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i mulAC = _mm256_set1_epi32(0x04000040);
  const __m256i maskBD = _mm256_set1_epi32(0x003f03f0);
  const __m256i mulBD = _mm256_set1_epi32(0x01000010);
  // Offset from a six-bit value to its character, by range: A-Z, a-z, 0-9, '+', '/'.
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  const __m256i above51 = _mm256_set1_epi8(51);
  const __m256i above25 = _mm256_set1_epi8(25);
  while (i + 28 <= n) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 12));
    const __m256i in =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), gather);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, maskAC), mulAC);
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, maskBD), mulBD);
    const __m256i values = _mm256_or_si256(ac, bd);
    __m256i range = _mm256_subs_epu8(values, above51);
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, above25));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), chars);
    i += 24;
    dst += 32;
  }
}

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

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
#ifdef PORTWICK_BASE64_X86
    if (haveAvx2()) {
      const std::size_t before = i;
      encodeBlocksAvx2(src, n, i, dst);
      dst += (i - before) / 3 * 4;
    }
#endif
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

#ifdef PORTWICK_BASE64_X86
// Sixteen characters into twelve bytes per step with SSSE3: every character is classified
// by two table look-ups on its nibbles (a non-zero AND of the two marks a byte outside the
// alphabet), shifted into its six-bit value by a third, and the values are packed with two
// multiply-adds and a shuffle. Stops before the first block holding anything else (padding,
// line breaks, an invalid byte), which the scalar paths then handle; leaves at least four
// bytes of room after each sixteen-byte store by stopping twenty characters before the end.
__attribute__((target("ssse3"))) void decodeBlocksSsse3(const unsigned char* src, std::size_t n,
                                                        std::size_t& i, unsigned char* dst,
                                                        std::size_t& w) {
  const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                      0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                      0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lutRoll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i mask2F = _mm_set1_epi8(0x2F);
  const __m128i zero = _mm_setzero_si128();
  const __m128i pack1 = _mm_set1_epi32(0x01400140);
  const __m128i pack2 = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  while (i + 20 <= n) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i hiNibbles = _mm_and_si128(_mm_srli_epi32(in, 4), mask2F);
    const __m128i loNibbles = _mm_and_si128(in, mask2F);
    const __m128i lo = _mm_shuffle_epi8(lutLo, loNibbles);
    const __m128i hi = _mm_shuffle_epi8(lutHi, hiNibbles);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), zero)) != 0xFFFF) break;
    const __m128i isSlash = _mm_cmpeq_epi8(in, mask2F);
    const __m128i roll = _mm_shuffle_epi8(lutRoll, _mm_add_epi8(isSlash, hiNibbles));
    const __m128i values = _mm_add_epi8(in, roll);
    const __m128i pairs = _mm_maddubs_epi16(values, pack1);
    const __m128i triples = _mm_madd_epi16(pairs, pack2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w), _mm_shuffle_epi8(triples, order));
    i += 16;
    w += 12;
  }
}

// The same as decodeBlocksSsse3 for thirty-two characters at a time with AVX2; each
// 32-byte store needs eight bytes of room after the twenty-four it fills, so it stops
// forty-four characters before the end.
__attribute__((target("avx2"))) void decodeBlocksAvx2(const unsigned char* src, std::size_t n,
                                                      std::size_t& i, unsigned char* dst,
                                                      std::size_t& w) {
  const __m256i lutLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                       0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0,
                                           0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack1 = _mm256_set1_epi32(0x01400140);
  const __m256i pack2 = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  while (i + 44 <= n) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(in, mask2F);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i isSlash = _mm256_cmpeq_epi8(in, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(isSlash, hiNibbles));
    const __m256i values = _mm256_add_epi8(in, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, pack1);
    const __m256i triples = _mm256_madd_epi16(pairs, pack2);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(triples, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + w), packed);
    i += 32;
    w += 24;
  }
}

bool haveSsse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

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

#ifdef PORTWICK_BASE64_X86
  if (haveAvx2()) {
    decodeBlocksAvx2(src, n, i, dst, w);
  }
  if (haveSsse3()) decodeBlocksSsse3(src, n, i, dst, w);
#endif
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
