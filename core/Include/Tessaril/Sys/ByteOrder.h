// Byte-order loads and stores of stored formats and digests. They go through
// memcpy: any alignment, no aliasing assumptions, and compilers turn them
// into single (byte-swapping) moves. Formats never depend on the host's byte
// order or on struct padding.
#pragma once

#include <cstdint>
#include <cstring>

namespace Tessaril {
namespace Sys {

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

inline uint64_t Swap64(uint64_t v) {
  return (uint64_t(Swap32(uint32_t(v))) << 32) | Swap32(uint32_t(v >> 32));
}

inline uint16_t Load16LE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t Load32LE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return kLittleEndian ? v : Swap32(v);
}

inline uint64_t Load64LE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return kLittleEndian ? v : Swap64(v);
}

inline uint32_t Load32BE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return kLittleEndian ? Swap32(v) : v;
}

inline void Store16LE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void Store32LE(uint8_t* p, uint32_t v) {
  v = kLittleEndian ? v : Swap32(v);
  std::memcpy(p, &v, 4);
}

inline void Store64LE(uint8_t* p, uint64_t v) {
  v = kLittleEndian ? v : Swap64(v);
  std::memcpy(p, &v, 8);
}

inline void Store32BE(uint8_t* p, uint32_t v) {
  v = kLittleEndian ? Swap32(v) : v;
  std::memcpy(p, &v, 4);
}

}  // namespace Sys
}  // namespace Tessaril
