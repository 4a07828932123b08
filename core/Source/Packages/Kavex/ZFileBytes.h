// Little-endian loads and stores of the archive format. Every field of the
// format is read and written through these, so the layouts never depend on
// the host's byte order or on struct padding. memcpy keeps them free of
// alignment and aliasing assumptions; compilers turn them into single moves.
#pragma once

#include <cstdint>
#include <cstring>

namespace System_Kavex {
namespace Bytes {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kLittleEndian = false;
#else
constexpr bool kLittleEndian = true;
#endif

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return kLittleEndian ? v : __builtin_bswap32(v);
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return kLittleEndian ? v : __builtin_bswap64(v);
}

inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void Store32(uint8_t* p, uint32_t v) {
  v = kLittleEndian ? v : __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void Store64(uint8_t* p, uint64_t v) {
  v = kLittleEndian ? v : __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace Bytes
}  // namespace System_Kavex
