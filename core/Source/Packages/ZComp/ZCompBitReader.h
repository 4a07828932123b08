// The bounded bit reader of the archive's own decoders.
#pragma once

#include <cstdint>

namespace System_ZComp {

/// Least-significant-first bit reader over a bounded payload, shared by the
/// Huffman and DCL decoders. Bits beyond the payload read as zero when peeked
/// (a table lookup near the end sees zero padding; the caller checks the
/// looked-up length against Count before consuming) and fail when read.
class BitReader {
 public:
  BitReader(const uint8_t* in, uint32_t size) : in_(in), end_(in + size) {}

  /// Keeps at least 57 bits buffered while input lasts: enough for any one
  /// item of either code.
  void Refill() {
    while (count_ <= 56 && in_ < end_) {
      buffer_ |= uint64_t(*in_++) << count_;
      count_ += 8;
    }
  }
  uint32_t Count() const { return count_; }
  uint32_t Peek(uint32_t bits) const { return static_cast<uint32_t>(buffer_) & ((1u << bits) - 1); }
  void Skip(uint32_t bits) {
    buffer_ >>= bits;
    count_ -= bits;
  }
  /// Reads `bits` (at most 8) bits; false when the payload has fewer left.
  [[nodiscard]] bool Read(uint32_t bits, uint32_t* value) {
    Refill();
    if (count_ < bits) return false;
    *value = Peek(bits);
    Skip(bits);
    return true;
  }

 private:
  const uint8_t* in_;
  const uint8_t* end_;
  uint64_t buffer_ = 0;  // pending bits, next bit lowest; zero above the count
  uint32_t count_ = 0;   // pending bit count
};

}  // namespace System_ZComp
