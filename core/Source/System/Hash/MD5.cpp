// MD5 (RFC 1321): the streaming context and the one-call digests.
//
// MD5 sits on every verified chunk read, so the block function keeps the
// state in registers across all the blocks of one Update and is written out
// step by step; the rest is the usual buffering of partial blocks.
#include <cstring>

#include "Hash/HashBytes.h"
#include "Tessaril/Hash.h"

namespace Tessaril {
namespace Hash {

using Detail::Load32LE;
using Detail::PadFinalBlock;
using Detail::Rotl32;
using Detail::Store32LE;
using Detail::UpdateBlocks;

namespace {

// F(b, c, d) = (b & c) | (~b & d), written with one operation fewer.
inline void StepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  // The message word and constant are summed apart because neither depends on b, the result of the
  // step just before; all sums wrap modulo 2^32.
  a += x + t;
  // Where a bit of b is 1 the two XORs with d cancel and leave c; where it is 0 only d remains.
  a += d ^ (b & (c ^ d));
  a = Rotl32(a, s) + b;
}

// G(b, c, d) = (b & d) | (c & ~d): the two halves share no bit, so they are
// added one after the other and need not wait for each other.
inline void StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
  // Only the other half reads b, so this one can be computed before the preceding step has
  // finished.
  a += c & ~d;
  a += b & d;
  a = Rotl32(a, s) + b;
}

inline void StepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
  a += b ^ c ^ d;
  a = Rotl32(a, s) + b;
}

inline void StepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t;
  a += c ^ (b | ~d);
  a = Rotl32(a, s) + b;
}

// Transforms `count` consecutive 64-byte blocks.
void Blocks(uint32_t state[4], const uint8_t* p, size_t count) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count != 0; --count, p += 64) {
    uint32_t x[16];
    // All 16 words are loaded up front because the later rounds read them in other orders; the
    // loads are little-endian and p needs no alignment.
    for (int i = 0; i < 16; ++i) x[i] = Load32LE(p + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // Each step overwrites its first argument, which the next step takes as its second, so the
    // names rotate a, d, c, b and are back in place after four steps. This round reads the words
    // in order.
    StepF(a, b, c, d, x[0], 0xD76AA478, 7);
    StepF(d, a, b, c, x[1], 0xE8C7B756, 12);
    StepF(c, d, a, b, x[2], 0x242070DB, 17);
    StepF(b, c, d, a, x[3], 0xC1BDCEEE, 22);
    StepF(a, b, c, d, x[4], 0xF57C0FAF, 7);
    StepF(d, a, b, c, x[5], 0x4787C62A, 12);
    StepF(c, d, a, b, x[6], 0xA8304613, 17);
    StepF(b, c, d, a, x[7], 0xFD469501, 22);
    StepF(a, b, c, d, x[8], 0x698098D8, 7);
    StepF(d, a, b, c, x[9], 0x8B44F7AF, 12);
    StepF(c, d, a, b, x[10], 0xFFFF5BB1, 17);
    StepF(b, c, d, a, x[11], 0x895CD7BE, 22);
    StepF(a, b, c, d, x[12], 0x6B901122, 7);
    StepF(d, a, b, c, x[13], 0xFD987193, 12);
    StepF(c, d, a, b, x[14], 0xA679438E, 17);
    StepF(b, c, d, a, x[15], 0x49B40821, 22);

    // The word index advances by 5 modulo 16 from 1: 1, 6, 11, 0 and so on.
    StepG(a, b, c, d, x[1], 0xF61E2562, 5);
    StepG(d, a, b, c, x[6], 0xC040B340, 9);
    StepG(c, d, a, b, x[11], 0x265E5A51, 14);
    StepG(b, c, d, a, x[0], 0xE9B6C7AA, 20);
    StepG(a, b, c, d, x[5], 0xD62F105D, 5);
    StepG(d, a, b, c, x[10], 0x02441453, 9);
    StepG(c, d, a, b, x[15], 0xD8A1E681, 14);
    StepG(b, c, d, a, x[4], 0xE7D3FBC8, 20);
    StepG(a, b, c, d, x[9], 0x21E1CDE6, 5);
    StepG(d, a, b, c, x[14], 0xC33707D6, 9);
    StepG(c, d, a, b, x[3], 0xF4D50D87, 14);
    StepG(b, c, d, a, x[8], 0x455A14ED, 20);
    StepG(a, b, c, d, x[13], 0xA9E3E905, 5);
    StepG(d, a, b, c, x[2], 0xFCEFA3F8, 9);
    StepG(c, d, a, b, x[7], 0x676F02D9, 14);
    StepG(b, c, d, a, x[12], 0x8D2A4C8A, 20);

    // Here the index advances by 3 modulo 16 from 5: 5, 8, 11, 14, 1.
    StepH(a, b, c, d, x[5], 0xFFFA3942, 4);
    StepH(d, a, b, c, x[8], 0x8771F681, 11);
    StepH(c, d, a, b, x[11], 0x6D9D6122, 16);
    StepH(b, c, d, a, x[14], 0xFDE5380C, 23);
    StepH(a, b, c, d, x[1], 0xA4BEEA44, 4);
    StepH(d, a, b, c, x[4], 0x4BDECFA9, 11);
    StepH(c, d, a, b, x[7], 0xF6BB4B60, 16);
    StepH(b, c, d, a, x[10], 0xBEBFBC70, 23);
    StepH(a, b, c, d, x[13], 0x289B7EC6, 4);
    StepH(d, a, b, c, x[0], 0xEAA127FA, 11);
    StepH(c, d, a, b, x[3], 0xD4EF3085, 16);
    StepH(b, c, d, a, x[6], 0x04881D05, 23);
    StepH(a, b, c, d, x[9], 0xD9D4D039, 4);
    StepH(d, a, b, c, x[12], 0xE6DB99E5, 11);
    StepH(c, d, a, b, x[15], 0x1FA27CF8, 16);
    StepH(b, c, d, a, x[2], 0xC4AC5665, 23);

    // Here the index advances by 7 modulo 16 from 0: 0, 7, 14, 5.
    StepI(a, b, c, d, x[0], 0xF4292244, 6);
    StepI(d, a, b, c, x[7], 0x432AFF97, 10);
    StepI(c, d, a, b, x[14], 0xAB9423A7, 15);
    StepI(b, c, d, a, x[5], 0xFC93A039, 21);
    StepI(a, b, c, d, x[12], 0x655B59C3, 6);
    StepI(d, a, b, c, x[3], 0x8F0CCC92, 10);
    StepI(c, d, a, b, x[10], 0xFFEFF47D, 15);
    StepI(b, c, d, a, x[1], 0x85845DD1, 21);
    StepI(a, b, c, d, x[8], 0x6FA87E4F, 6);
    StepI(d, a, b, c, x[15], 0xFE2CE6E0, 10);
    StepI(c, d, a, b, x[6], 0xA3014314, 15);
    StepI(b, c, d, a, x[13], 0x4E0811A1, 21);
    StepI(a, b, c, d, x[4], 0xF7537E82, 6);
    StepI(d, a, b, c, x[11], 0xBD3AF235, 10);
    StepI(c, d, a, b, x[2], 0x2AD7D2BB, 15);
    StepI(b, c, d, a, x[9], 0xEB86D391, 21);

    // Adding the values from before the block chains it to the earlier ones; the next block starts
    // from these sums.
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

}  // namespace

// Must run before the first Update. The buffer needs no clearing, since a zero bitCount marks none
// of its bytes as pending.
void MD5Context::Init() {
  bitCount = 0;
  state[0] = 0x67452301;
  state[1] = 0xEFCDAB89;
  state[2] = 0x98BADCFE;
  state[3] = 0x10325476;
}

// Input may be split anywhere: 100 bytes on a fresh context transform one block and leave 36
// waiting; 30 more complete a second with 28 and leave 2.
void MD5Context::Update(const void* bytes, size_t length) {
  UpdateBlocks<Blocks>(&bitCount, state, buffer, bytes, length);
}

// Padding overwrites the buffer and the last block changes the state, so the context needs Init
// before it is used again.
void MD5Context::Final(uint8_t digest[16]) {
  PadFinalBlock<Blocks>(bitCount, state, buffer);
  // The length goes in low word first, and padding is not counted in it: a 3-byte message stores
  // 24, so byte 56 is 0x18 and bytes 57-63 are zero.
  Store32LE(buffer + 56, static_cast<uint32_t>(bitCount));
  Store32LE(buffer + 60, static_cast<uint32_t>(bitCount >> 32));
  Blocks(state, buffer, 1);
  for (int i = 0; i < 4; ++i) Store32LE(digest + 4 * i, state[i]);
}

void ComputeMD5(uint8_t digest[16], const void* bytes, size_t length) {
  MD5Context context;
  context.Init();
  context.Update(bytes, length);
  context.Final(digest);
}

// The terminator is not hashed, and a null text gives the digest of an empty message, as Update
// returns on length 0 before reading anything.
void ComputeMD5String(uint8_t digest[16], const char* text) {
  ComputeMD5(digest, text, text ? std::strlen(text) : 0);
}

}  // namespace Hash
}  // namespace Tessaril
