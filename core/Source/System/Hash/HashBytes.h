// Byte-order loads and stores and rotations shared by the digest and hash
// bodies. Loads go through memcpy: any alignment, no aliasing games, and the
// compilers turn them into single (byte-swapping) moves.
#pragma once

#include <cstdint>
#include <cstring>

namespace Tessaril {
namespace Hash {
namespace Detail {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kLittleEndian = false;
#else
constexpr bool kLittleEndian = true;  // x86, x86-64 and arm64 (MSVC defines no __BYTE_ORDER__)
#endif

inline uint32_t Swap32(uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_bswap32(v);
#else
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
#endif
}

inline uint32_t Rotl32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

inline uint32_t Load32LE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return kLittleEndian ? v : Swap32(v);
}

inline uint32_t Load32BE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return kLittleEndian ? Swap32(v) : v;
}

inline void Store32LE(uint8_t* p, uint32_t v) {
  v = kLittleEndian ? v : Swap32(v);
  std::memcpy(p, &v, 4);
}

inline void Store32BE(uint8_t* p, uint32_t v) {
  v = kLittleEndian ? Swap32(v) : v;
  std::memcpy(p, &v, 4);
}

}  // namespace Detail
}  // namespace Hash
}  // namespace Tessaril
