// SHA-1 (FIPS 180-1): the streaming context and the digest of the 296-byte
// machine-identity record.
//
// The 80 rounds are written out five at a time with the working variables
// renamed instead of moved, and the message schedule lives in a 16-word ring,
// so one block costs no stores beyond that ring.
#include <cstring>

#include "Hash/HashBytes.h"
#include "Tessaril/Hash.h"

namespace Tessaril {
namespace Hash {

using Detail::Load32BE;
using Detail::PadFinalBlock;
using Detail::Rotl32;
using Detail::Store32BE;
using Detail::UpdateBlocks;

namespace {

// Round function and constant of round t.
template <int T>
inline uint32_t Mix(uint32_t b, uint32_t c, uint32_t d) {
  if constexpr (T < 20) {
    return (d ^ (b & (c ^ d))) + 0x5A827999;  // choose
  } else if constexpr (T < 40) {
    return (b ^ c ^ d) + 0x6ED9EBA1;  // parity
  } else if constexpr (T < 60) {
    return ((b & c) + (d & (b ^ c))) + 0x8F1BBCDC;  // majority; the halves share no bit
  } else {
    return (b ^ c ^ d) + 0xCA62C1D6;  // parity
  }
}

// Word t of the message schedule, kept in the ring w[t mod 16].
template <int T>
inline uint32_t Word(uint32_t w[16], const uint8_t* block) {
  if constexpr (T < 16) {
    w[T] = Load32BE(block + 4 * T);
  } else {
    w[T & 15] = Rotl32(w[(T - 3) & 15] ^ w[(T - 8) & 15] ^ w[(T - 14) & 15] ^ w[T & 15], 1);
  }
  return w[T & 15];
}

template <int T>
inline void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t w[16],
                  const uint8_t* block) {
  e += Rotl32(a, 5) + Mix<T>(b, c, d) + Word<T>(w, block);
  b = Rotl32(b, 30);
}

// Five rounds bring the names back to where they started.
template <int T>
inline void Five(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t w[16],
                 const uint8_t* block) {
  Round<T>(a, b, c, d, e, w, block);
  Round<T + 1>(e, a, b, c, d, w, block);
  Round<T + 2>(d, e, a, b, c, w, block);
  Round<T + 3>(c, d, e, a, b, w, block);
  Round<T + 4>(b, c, d, e, a, w, block);
}

// Transforms `count` consecutive 64-byte blocks.
void Blocks(uint32_t state[5], const uint8_t* p, size_t count) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (; count != 0; --count, p += 64) {
    uint32_t w[16];
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    Five<0>(a, b, c, d, e, w, p);
    Five<5>(a, b, c, d, e, w, p);
    Five<10>(a, b, c, d, e, w, p);
    Five<15>(a, b, c, d, e, w, p);
    Five<20>(a, b, c, d, e, w, p);
    Five<25>(a, b, c, d, e, w, p);
    Five<30>(a, b, c, d, e, w, p);
    Five<35>(a, b, c, d, e, w, p);
    Five<40>(a, b, c, d, e, w, p);
    Five<45>(a, b, c, d, e, w, p);
    Five<50>(a, b, c, d, e, w, p);
    Five<55>(a, b, c, d, e, w, p);
    Five<60>(a, b, c, d, e, w, p);
    Five<65>(a, b, c, d, e, w, p);
    Five<70>(a, b, c, d, e, w, p);
    Five<75>(a, b, c, d, e, w, p);
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
}

}  // namespace

void SHA1Context::Init() {
  bitCount = 0;
  state[0] = 0x67452301;
  state[1] = 0xEFCDAB89;
  state[2] = 0x98BADCFE;
  state[3] = 0x10325476;
  state[4] = 0xC3D2E1F0;
}

void SHA1Context::Update(const void* bytes, size_t length) {
  UpdateBlocks<Blocks>(&bitCount, state, buffer, bytes, length);
}

void SHA1Context::Final(uint8_t digest[20]) {
  PadFinalBlock<Blocks>(bitCount, state, buffer);
  Store32BE(buffer + 56, static_cast<uint32_t>(bitCount >> 32));
  Store32BE(buffer + 60, static_cast<uint32_t>(bitCount));
  Blocks(state, buffer, 1);
  for (int i = 0; i < 5; ++i) Store32BE(digest + 4 * i, state[i]);
}

void ComputeSHA1Record(uint8_t digest[20], const uint8_t record[296]) {
  SHA1Context context;
  context.Init();
  context.Update(record, 296);
  context.Final(digest);
}

}  // namespace Hash
}  // namespace Tessaril
