// Bob Jenkins' lookup3 hashlittle2, the hash of the archive's extended tables
// (names are hashed with it and the values are stored in archives).
//
// The key is read as 32-bit words when it is 4-byte aligned, as 16-bit
// pieces when it is 2-byte aligned and byte by byte otherwise; all three give
// the same result. The published word path reads the last word whole and
// masks the bytes past the end; here that tail goes through a zero-filled
// copy instead, which adds the same value without reading outside the key
// (an out-of-bounds read that the sanitizers and valgrind rightly report).
#include <cstring>

#include "Hash/HashBytes.h"
#include "Tessaril/Hash.h"

namespace Tessaril {
namespace Hash {

using Detail::Load32LE;
using Detail::Rotl32;

namespace {

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c;  a ^= Rotl32(c, 4);   c += b;
  b -= a;  b ^= Rotl32(a, 6);   a += c;
  c -= b;  c ^= Rotl32(b, 8);   b += a;
  a -= c;  a ^= Rotl32(c, 16);  c += b;
  b -= a;  b ^= Rotl32(a, 19);  a += c;
  c -= b;  c ^= Rotl32(b, 4);   b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b;  c -= Rotl32(b, 14);
  a ^= c;  a -= Rotl32(c, 11);
  b ^= a;  b -= Rotl32(a, 25);
  c ^= b;  c -= Rotl32(b, 16);
  a ^= c;  a -= Rotl32(c, 4);
  b ^= a;  b -= Rotl32(a, 14);
  c ^= b;  c -= Rotl32(b, 24);
}

inline uint32_t Load16LE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

// Little-endian word path: whole words, then the tail (1-12 bytes) through a
// zero-filled copy, which is what masking the last words comes to.
void WordPath(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  while (length > 12) {
    a += Load32LE(k);
    b += Load32LE(k + 4);
    c += Load32LE(k + 8);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  uint8_t tail[12] = {};
  std::memcpy(tail, k, length);
  a += Load32LE(tail);
  b += Load32LE(tail + 4);
  c += Load32LE(tail + 8);
}

// 16-bit piece path; the odd last byte is read alone.
void HalfPath(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  while (length > 12) {
    a += Load16LE(k) + (Load16LE(k + 2) << 16);
    b += Load16LE(k + 4) + (Load16LE(k + 6) << 16);
    c += Load16LE(k + 8) + (Load16LE(k + 10) << 16);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  switch (length) {
    case 12:
      c += Load16LE(k + 8) + (Load16LE(k + 10) << 16);
      b += Load16LE(k + 4) + (Load16LE(k + 6) << 16);
      a += Load16LE(k) + (Load16LE(k + 2) << 16);
      break;
    case 11:
      c += static_cast<uint32_t>(k[10]) << 16;
      [[fallthrough]];
    case 10:
      c += Load16LE(k + 8);
      b += Load16LE(k + 4) + (Load16LE(k + 6) << 16);
      a += Load16LE(k) + (Load16LE(k + 2) << 16);
      break;
    case 9:
      c += k[8];
      [[fallthrough]];
    case 8:
      b += Load16LE(k + 4) + (Load16LE(k + 6) << 16);
      a += Load16LE(k) + (Load16LE(k + 2) << 16);
      break;
    case 7:
      b += static_cast<uint32_t>(k[6]) << 16;
      [[fallthrough]];
    case 6:
      b += Load16LE(k + 4);
      a += Load16LE(k) + (Load16LE(k + 2) << 16);
      break;
    case 5:
      b += k[4];
      [[fallthrough]];
    case 4:
      a += Load16LE(k) + (Load16LE(k + 2) << 16);
      break;
    case 3:
      a += static_cast<uint32_t>(k[2]) << 16;
      [[fallthrough]];
    case 2:
      a += Load16LE(k);
      break;
    case 1:
      a += k[0];
      break;
  }
}

// Byte path: also the only path of big-endian machines.
void BytePath(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  while (length > 12) {
    a += k[0] + (static_cast<uint32_t>(k[1]) << 8) + (static_cast<uint32_t>(k[2]) << 16) +
         (static_cast<uint32_t>(k[3]) << 24);
    b += k[4] + (static_cast<uint32_t>(k[5]) << 8) + (static_cast<uint32_t>(k[6]) << 16) +
         (static_cast<uint32_t>(k[7]) << 24);
    c += k[8] + (static_cast<uint32_t>(k[9]) << 8) + (static_cast<uint32_t>(k[10]) << 16) +
         (static_cast<uint32_t>(k[11]) << 24);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  switch (length) {
    case 12: c += static_cast<uint32_t>(k[11]) << 24; [[fallthrough]];
    case 11: c += static_cast<uint32_t>(k[10]) << 16; [[fallthrough]];
    case 10: c += static_cast<uint32_t>(k[9]) << 8;   [[fallthrough]];
    case 9:  c += k[8];                               [[fallthrough]];
    case 8:  b += static_cast<uint32_t>(k[7]) << 24;  [[fallthrough]];
    case 7:  b += static_cast<uint32_t>(k[6]) << 16;  [[fallthrough]];
    case 6:  b += static_cast<uint32_t>(k[5]) << 8;   [[fallthrough]];
    case 5:  b += k[4];                               [[fallthrough]];
    case 4:  a += static_cast<uint32_t>(k[3]) << 24;  [[fallthrough]];
    case 3:  a += static_cast<uint32_t>(k[2]) << 16;  [[fallthrough]];
    case 2:  a += static_cast<uint32_t>(k[1]) << 8;   [[fallthrough]];
    case 1:  a += k[0];                               break;
  }
}

}  // namespace

void HashLittle2(const void* key, size_t length, uint32_t* primary, uint32_t* secondary) {
  // The length enters the seed truncated to 32 bits, as in the published code.
  uint32_t a = 0xDEADBEEF + static_cast<uint32_t>(length) + *primary;
  uint32_t b = a;
  uint32_t c = a + *secondary;
  if (length != 0) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    const uintptr_t address = reinterpret_cast<uintptr_t>(k);
    if (Detail::kLittleEndian && (address & 3) == 0) {
      WordPath(k, length, a, b, c);
    } else if (Detail::kLittleEndian && (address & 1) == 0) {
      HalfPath(k, length, a, b, c);
    } else {
      BytePath(k, length, a, b, c);
    }
    // A key of no bytes skips the final mix, as published.
    Final(a, b, c);
  }
  *primary = c;
  *secondary = b;
}

}  // namespace Hash
}  // namespace Tessaril
