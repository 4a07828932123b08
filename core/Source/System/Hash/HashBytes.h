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

/// The block transform of a 64-byte-block digest: `count` whole blocks.
typedef void (*BlockFunction)(uint32_t* state, const uint8_t* blocks, size_t count);

/// The buffering of MD5 and SHA-1: whole blocks go straight to the transform,
/// a partial block waits in `buffer`; `bitCount` counts every byte fed.
template <BlockFunction Blocks>
inline void UpdateBlocks(uint64_t* bitCount, uint32_t* state, uint8_t* buffer, const void* bytes,
                         size_t length) {
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t used = static_cast<size_t>(*bitCount >> 3) & 63;
  *bitCount += static_cast<uint64_t>(length) << 3;
  if (used != 0) {
    const size_t room = 64 - used;
    if (length < room) {
      std::memcpy(buffer + used, p, length);
      return;
    }
    std::memcpy(buffer + used, p, room);
    Blocks(state, buffer, 1);
    p += room;
    length -= room;
  }
  const size_t whole = length / 64;
  if (whole != 0) {
    Blocks(state, p, whole);
    p += whole * 64;
    length -= whole * 64;
  }
  if (length != 0) std::memcpy(buffer, p, length);
}

/// The common padding: 0x80, then zeros up to byte 56 of a block (running a
/// block first when there is no room); the caller stores the bit count in
/// bytes 56-63 in its own byte order and runs the last block.
template <BlockFunction Blocks>
inline void PadFinalBlock(uint64_t bitCount, uint32_t* state, uint8_t* buffer) {
  size_t used = static_cast<size_t>(bitCount >> 3) & 63;
  buffer[used++] = 0x80;
  if (used > 56) {
    std::memset(buffer + used, 0, 64 - used);
    Blocks(state, buffer, 1);
    used = 0;
  }
  std::memset(buffer + used, 0, 56 - used);
}

}  // namespace Detail
}  // namespace Hash
}  // namespace Tessaril
