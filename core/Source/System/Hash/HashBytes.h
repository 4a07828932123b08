// Byte-order loads and stores and rotations shared by the digest and hash
// bodies. Loads go through memcpy: any alignment, no aliasing games, and the
// compilers turn them into single (byte-swapping) moves.
#pragma once

#include <cstdint>
#include <cstring>

#include "Tessaril/Sys/ByteOrder.h"

namespace Tessaril {
namespace Hash {
namespace Detail {

using Sys::kLittleEndian;
using Sys::Load32BE;
using Sys::Load32LE;
using Sys::Store32BE;
using Sys::Store32LE;
using Sys::Swap32;

inline uint32_t Rotl32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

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
