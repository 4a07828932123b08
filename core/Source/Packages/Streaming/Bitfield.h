// Bit arrays of the streaming storage: the residency bitmaps of partial
// files, made and destroyed through a factory so that a bitmap can live on
// the heap or in named shared memory that several processes see.
//
// Bit i is bit (i mod 8), least significant first, of byte (i div 8). Set
// and Clear are atomic on their byte, so threads (and processes, for shared
// arrays) that change different bits of one byte lose no update; Test and
// the counts read without synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessaril {
namespace Memory {
struct SharedMemory;
}

namespace Storage {

/// One bit array, owned by whoever asked the factory for it.
struct Bitfield {
  uint8_t* data;                // the first byte of the bits
  int32_t bitCount;             // bits
  int32_t byteCount;            // (bitCount + 7) >> 3
  void* owner;                  // what release frees: the heap block or the shared-memory record
  void (*release)(void* owner);
};

class IBitfieldFactory {
 public:
  virtual ~IBitfieldFactory();
  /// The array the caller should use for the file at path, given one it
  /// built itself.
  [[nodiscard]] virtual Bitfield* Share(const char* path, int64_t bitCount, Bitfield* array) = 0;
  /// A new array of bitCount bits, or null.
  [[nodiscard]] virtual Bitfield* Create(int64_t bitCount) = 0;
  /// Runs the array's release on its owner and frees the record; null is ignored.
  virtual void Destroy(Bitfield* array);
};

/// Arrays on the heap; Share keeps the caller's array.
class LocalBitfieldFactory : public IBitfieldFactory {
 public:
  [[nodiscard]] Bitfield* Share(const char* path, int64_t bitCount, Bitfield* array) override;
  /// A heap array of the low 32 bits of bitCount bits.
  [[nodiscard]] Bitfield* Create(int64_t bitCount) override;
};

/// The process-wide factory of the partial files.
LocalBitfieldFactory& GetLocalBitfieldFactory();

/// A zero-filled heap array; null for a negative count or no memory.
[[nodiscard]] Bitfield* CreateHeapBitfield(int32_t bitCount);
/// Fills a record for the bits of a shared block.
void InitSharedBitfield(Bitfield* array, void* data, int32_t bitCount, Memory::SharedMemory* sharedMemory);
/// The shared form of Share: the block named after the absolute path and the
/// byte count. The process that creates it seeds it from `initial`; later
/// ones keep its bits. `initial` (may be null) is destroyed in every case.
/// Null when the path cannot be made absolute or the block cannot be had.
[[nodiscard]] Bitfield* CreateSharedBitfield(const char* path, int64_t bitCount, Bitfield* initial);

// The bit must lie in 0 .. bitCount - 1.
[[nodiscard]] bool Test(const Bitfield* array, int32_t bit);
void Set(Bitfield* array, int32_t bit);
void Clear(Bitfield* array, int32_t bit);
/// Set bits over all byteCount bytes.
[[nodiscard]] uint64_t CountSetBits(const Bitfield* array);
/// Whether bits 0 through lastBit are all set: true for lastBit below 0,
/// false when lastBit lies beyond the array.
[[nodiscard]] bool AllSetThrough(const Bitfield* array, int32_t lastBit);
/// The bytes that hold bits firstBit through lastBit: a pointer to byte
/// firstBit div 8, its offset and the count of bytes.
[[nodiscard]] uint8_t* ByteSpan(const Bitfield* array, int32_t firstBit, int32_t lastBit, int64_t* offset,
                                int64_t* count);

/// Values of hexadecimal digits by byte: '0'-'9', 'A'-'F', 'a'-'f' give 0 to
/// 15, every other byte 0.
extern const uint8_t kHexDigitValues[256];
/// kHexDigitValues of the character, taken as an unsigned byte.
[[nodiscard]] inline int HexDigitValue(char character) {
  return kHexDigitValues[static_cast<unsigned char>(character)];
}

}  // namespace Storage
}  // namespace Tessaril
