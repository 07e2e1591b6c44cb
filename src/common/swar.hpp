#pragma once

// Eight-bytes-at-a-time tests used by the JSON string fast paths.

#include <cstdint>
#include <cstring>

namespace portwick::swar {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline bool hasZero(std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }
inline bool hasByte(std::uint64_t v, unsigned char b) { return hasZero(v ^ (kOnes * b)); }
// Some byte is below `n` (n <= 128).
inline bool hasLess(std::uint64_t v, unsigned char n) {
  return ((v - kOnes * n) & ~v & kHighs) != 0;
}
inline bool hasHigh(std::uint64_t v) { return (v & kHighs) != 0; }

}  // namespace portwick::swar
