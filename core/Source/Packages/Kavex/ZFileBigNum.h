// The archive library's big numbers: just what the verification of an RSA
// signature needs (little-endian bytes in and out, subtraction,
// multiplication, division with remainder, shifts, comparison and modular
// exponentiation), for keys of a few hundred bytes.
//
// A number is a vector of 32-bit words, least significant first, read from a
// start index (a right shift by whole words only moves the index). No words,
// or all words 0, is zero. Results may be one of the operands. Temporaries
// come from the context's sixteen scratch numbers, taken and given back in
// stack order.
//
// Body: core/Source/Packages/Kavex/ZFileBigNum.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Tessaril/Sys/Allocator_STL.h"

struct ZFileBigNumber {
  std::vector<uint32_t, Tessaril::Memory::AllocSTL<uint32_t>> words;
  size_t start = 0;  // the number is words[start ..]

  size_t Size() const { return words.size() - start; }
  const uint32_t* Data() const { return words.data() + start; }
  uint32_t* Data() { return words.data() + start; }
  /// Drops zero words at the top.
  void Trim();
  bool IsZero() const;
  /// Sets the number to one word.
  void SetWord(uint32_t value);
  /// Makes the number `count` words from index 0, all zero.
  void Reset(size_t count);
};

/// A number with its scratch pool and the byte vector of conversions.
struct ZFileBigContext {
  static constexpr int kScratchCount = 16;
  ZFileBigNumber number;
  ZFileBigNumber scratch[kScratchCount];
  int nextScratch = 0;
  std::vector<uint8_t, Tessaril::Memory::AllocSTL<uint8_t>> bytes;

  /// The next free scratch number; null when all are taken.
  ZFileBigNumber* TakeScratch();
  /// Gives back the last one taken.
  void GiveBackScratch();
};

/// Byte i becomes bits 8i to 8i + 7.
void ZFileBigFromBytes(ZFileBigNumber* number, const uint8_t* bytes, size_t length);
/// All bytes from the least significant, without the top word's leading zero
/// bytes (zero gives none).
void ZFileBigToBytes(const ZFileBigNumber& number, std::vector<uint8_t, Tessaril::Memory::AllocSTL<uint8_t>>* out);
/// -1, 0 or 1.
int ZFileBigCompare(const ZFileBigNumber& a, const ZFileBigNumber& b);
/// r = a - b; false (r unchanged) when a < b.
[[nodiscard]] bool ZFileBigSubtract(ZFileBigNumber* r, const ZFileBigNumber& a, const ZFileBigNumber& b);
/// r = a * b.
[[nodiscard]] bool ZFileBigMultiply(ZFileBigContext* context, ZFileBigNumber* r, const ZFileBigNumber& a,
                                    const ZFileBigNumber& b);
/// r = a * factor.
void ZFileBigMultiplyWord(ZFileBigNumber* r, const ZFileBigNumber& a, uint64_t factor);
/// quotient = a / divisor; the remainder (divisor must not be 0).
uint32_t ZFileBigDivideWord(ZFileBigNumber* quotient, const ZFileBigNumber& a, uint32_t divisor);
void ZFileBigShiftRight(ZFileBigNumber* r, const ZFileBigNumber& a, uint32_t bits);
void ZFileBigShiftLeft(ZFileBigNumber* r, const ZFileBigNumber& a, uint32_t bits);
/// Index of the highest set bit; -1 for zero.
int ZFileBigHighestBit(const ZFileBigNumber& a);
/// quotient and remainder of dividend / divisor (either output may be null);
/// false for a zero divisor or when the scratch pool runs out.
[[nodiscard]] bool ZFileBigDivide(ZFileBigContext* context, ZFileBigNumber* quotient, ZFileBigNumber* remainder,
                                  const ZFileBigNumber& dividend, const ZFileBigNumber& divisor);
/// result = base ^ exponent mod modulus; false for a zero modulus.
[[nodiscard]] bool ZFileBigModPow(ZFileBigContext* context, ZFileBigNumber* result, const ZFileBigNumber& base,
                                  const ZFileBigNumber& exponent, const ZFileBigNumber& modulus);

/// A public key: the modulus and the exponent, from little-endian bytes.
class ZFileRsaKey {
 public:
  ZFileRsaKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent, size_t exponentLength);
  /// Replaces bytes (length must be the modulus length) by (bytes as a
  /// number) ^ exponent mod modulus, as little-endian bytes of that length,
  /// zero-filled at the top. False for another length or a zero modulus.
  [[nodiscard]] bool Apply(uint8_t* bytes, size_t length);

 private:
  ZFileBigContext modulus_;
  ZFileBigContext exponent_;
  size_t modulusLength_;
};
