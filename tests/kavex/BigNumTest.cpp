// The signature check's big numbers: byte conversions, the division's
// normalised path and its correction steps (divisors with a top word of
// 0xFFFFFFFF among them), modular exponentiation, and a 2048-bit key
// against a signature made by openssl.
#include <cstring>
#include <vector>

#include "ZFileBigNum.h"
#include "GTest.h"
#include "PatchBuilder.h"
#include "../Fixtures/SignatureTestKey.h"

namespace {

using ByteVector = std::vector<uint8_t, Tessaril::Memory::AllocSTL<uint8_t>>;

// Words go least significant first, so Words({1, 5}) is 5 * 2^32 + 1. Nothing is trimmed: zero
// words at the top stay, which lets the tests pass in values such as {0, 0}.
ZFileBigNumber Words(std::vector<uint32_t> words) {
  ZFileBigNumber n;
  n.words.assign(words.begin(), words.end());
  return n;
}

ZFileBigNumber FromBytes(const uint8_t* bytes, size_t length) {
  ZFileBigNumber n;
  ZFileBigFromBytes(&n, bytes, length);
  return n;
}

ByteVector ToBytes(const ZFileBigNumber& n) {
  ByteVector out;
  ZFileBigToBytes(n, &out);
  return out;
}

TEST(BigNum, BytesInAndOut) {
  const uint8_t bytes[] = {0x01, 0x00, 0x00, 0x00, 0x05};
  const ZFileBigNumber n = FromBytes(bytes, sizeof bytes);
  // The bytes are little-endian: the fifth one opens the second word.
  EXPECT_EQ(ZFileBigCompare(n, Words({1, 5})), 0);
  EXPECT_EQ(ToBytes(n), ByteVector(bytes, bytes + 5));
  // Zero bytes above the highest set one are dropped, so the top word 1 gives one byte instead of
  // four.
  EXPECT_EQ(ToBytes(Words({0x11223344, 1})), (ByteVector{0x44, 0x33, 0x22, 0x11, 0x01}));
  EXPECT_EQ(ToBytes(Words({0, 0})), ByteVector());
  // 0x80 is bit 7 of the second word: 32 + 7 = 39.
  EXPECT_EQ(ZFileBigHighestBit(Words({0, 0x80})), 39);
  EXPECT_EQ(ZFileBigHighestBit(Words({})), -1);
  EXPECT_TRUE(Words({0, 0}).IsZero());
}

TEST(BigNum, ShiftsAndWordSteps) {
  const ZFileBigNumber a = Words({0x89ABCDEF, 0x01234567});
  for (uint32_t bits : {0u, 1u, 31u, 32u, 33u, 64u, 95u}) {
    SCOPED_TRACE(bits);
    ZFileBigNumber left, back;
    // Counts of 0, 32 and 64 move whole words only. They are the edge for carries between words,
    // since shifting a 32-bit word by 32 is undefined in C++.
    ZFileBigShiftLeft(&left, a, bits);
    ZFileBigShiftRight(&back, left, bits);
    EXPECT_EQ(ZFileBigCompare(back, a), 0);
  }
  ZFileBigNumber r;
  ZFileBigShiftRight(&r, a, 200);
  EXPECT_TRUE(r.IsZero());
  ZFileBigMultiplyWord(&r, Words({0xFFFFFFFF, 0xFFFFFFFF}), 0xFFFFFFFFFFFFFFFFull);
  // (2^64 - 1)^2 = 2^128 - 2^65 + 1.
  EXPECT_EQ(ZFileBigCompare(r, Words({1, 0, 0xFFFFFFFE, 0xFFFFFFFF})), 0);
  ZFileBigNumber q;
  // The return value is the remainder: 2^32 + 7 = 2 * 0x80000003 + 1.
  EXPECT_EQ(ZFileBigDivideWord(&q, Words({7, 1}), 2), 1u);
  EXPECT_EQ(ZFileBigCompare(q, Words({0x80000003})), 0);
  // The numbers have no sign, so a difference below zero is reported as a failure.
  EXPECT_FALSE(ZFileBigSubtract(&r, Words({1}), Words({2})));
  // The borrow empties the upper word, and the result must still compare equal to a one-word
  // number.
  ASSERT_TRUE(ZFileBigSubtract(&r, Words({0, 1}), Words({1})));
  EXPECT_EQ(ZFileBigCompare(r, Words({0xFFFFFFFF})), 0);
}

TEST(BigNum, DivisionThroughTheNormalisedPath) {
  ZFileBigContext context;
  ZFileBigNumber q, r;
  // 2^64 / (2^32 + 1) = 2^32 - 1 remainder 1.
  ASSERT_TRUE(ZFileBigDivide(&context, &q, &r, Words({0, 0, 1}), Words({1, 1})));
  EXPECT_EQ(ZFileBigCompare(q, Words({0xFFFFFFFF})), 0);
  EXPECT_EQ(ZFileBigCompare(r, Words({1})), 0);
  // A zero divisor is refused by its value, even when it is written with two words.
  EXPECT_FALSE(ZFileBigDivide(&context, &q, &r, Words({5}), Words({0, 0})));
  ASSERT_TRUE(ZFileBigDivide(&context, &q, &r, Words({5}), Words({0, 1})));
  EXPECT_TRUE(q.IsZero());
  EXPECT_EQ(ZFileBigCompare(r, Words({5})), 0);

  // u = q v + r with r < v, over random sizes; every third divisor has a
  // top word of 0xFFFFFFFF (the estimate without d + 1).
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    const PatchBuilder::Bytes ub = PatchBuilder::Random(4 + seed % 97, seed);
    // Dividends have 4 to 100 bytes and divisors 5 to 49, so some dividends are the smaller number
    // and give a zero quotient.
    PatchBuilder::Bytes vb = PatchBuilder::Random(5 + seed % 41, seed + 1000);
    // FromBytes takes the lowest byte first, so bytes added at the end are the most significant.
    // When the length is not a multiple of four the ones straddle two words, and normalising
    // gathers them in the top one.
    if (seed % 3 == 0) vb.insert(vb.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    const ZFileBigNumber u = FromBytes(ub.data(), ub.size()), v = FromBytes(vb.data(), vb.size());
    ASSERT_TRUE(ZFileBigDivide(&context, &q, &r, u, v));
    // Together with u = q v + r this bound leaves only one possible pair, so no reference quotient
    // is needed.
    EXPECT_LT(ZFileBigCompare(r, v), 0);
    ZFileBigNumber product, rest;
    ASSERT_TRUE(ZFileBigMultiply(&context, &product, q, v));
    // A quotient that is too large makes the product exceed u, and the subtraction fails here.
    ASSERT_TRUE(ZFileBigSubtract(&rest, u, product));
    EXPECT_EQ(ZFileBigCompare(rest, r), 0);
    // Each call must give back the scratch numbers it took. One context serves all the rounds, so
    // a single one kept would show at once.
    EXPECT_EQ(context.nextScratch, 0);
  }
}

TEST(BigNum, ModularExponentiation) {
  ZFileBigContext context;
  ZFileBigNumber r;
  // 7^3 = 343 = 68 * 5 + 3.
  ASSERT_TRUE(ZFileBigModPow(&context, &r, Words({7}), Words({3}), Words({5})));
  EXPECT_EQ(ZFileBigCompare(r, Words({3})), 0);
  // An exponent of zero gives 1, whatever the base.
  ASSERT_TRUE(ZFileBigModPow(&context, &r, Words({12345, 678}), Words({0}), Words({97, 5})));
  EXPECT_EQ(ZFileBigCompare(r, Words({1})), 0);
  // A base above the modulus: 1000^5 mod 7 = 6^5 mod 7 = 6.
  ASSERT_TRUE(ZFileBigModPow(&context, &r, Words({1000}), Words({5}), Words({7})));
  EXPECT_EQ(ZFileBigCompare(r, Words({6})), 0);
  // The result may be the base: (2^32 + 3)^65537 mod (2^61 - 1).
  ZFileBigNumber base = Words({3, 1});
  ASSERT_TRUE(ZFileBigModPow(&context, &base, base, Words({65537}), Words({0xFFFFFFFF, 0x1FFFFFFF})));
  ZFileBigNumber expected = Words({1});
  for (int i = 0; i < 65537; ++i) {
    ZFileBigNumber product;
    ASSERT_TRUE(ZFileBigMultiply(&context, &product, expected, Words({3, 1})));
    // Only the remainder is wanted, so the quotient is null. Reducing at every step keeps expected
    // below 2^61 and the product below 2^94, three words at most.
    ASSERT_TRUE(ZFileBigDivide(&context, nullptr, &expected, product, Words({0xFFFFFFFF, 0x1FFFFFFF})));
  }
  EXPECT_EQ(ZFileBigCompare(base, expected), 0);
  EXPECT_FALSE(ZFileBigModPow(&context, &r, Words({2}), Words({2}), Words({0})));
}

TEST(BigNum, KeyAgreesWithOpenssl) {
  using namespace SignatureTestKey;
  ZFileRsaKey key(kModulus, sizeof kModulus, kPublicExponent, sizeof kPublicExponent);
  uint8_t block[256];
  std::memcpy(block, kSignature, sizeof block);
  // Apply works in place, which is why the signature is copied into block first.
  ASSERT_TRUE(key.Apply(block, sizeof block));
  EXPECT_EQ(std::memcmp(block, kMessage, sizeof block), 0);
  // One byte short of the 256 that a 2048-bit key needs is refused.
  EXPECT_FALSE(key.Apply(block, 255));
  // The private exponent through the same code gives openssl's signature:
  // the tests sign their archives this way.
  ZFileRsaKey privateKey(kModulus, sizeof kModulus, kPrivateExponent, sizeof kPrivateExponent);
  // Refilled, so that nothing depends on what the refused call left in block.
  std::memcpy(block, kMessage, sizeof block);
  ASSERT_TRUE(privateKey.Apply(block, sizeof block));
  EXPECT_EQ(std::memcmp(block, kSignature, sizeof block), 0);
}

}  // namespace
