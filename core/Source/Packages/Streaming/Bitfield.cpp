// Bit arrays and their factories (see Bitfield.h).
#include "Bitfield.h"

#include <cstring>

#include "Tessaril/File.h"
#include "Tessaril/Memory.h"
#include "Tessaril/SharedMemory.h"
#include "Tessaril/Using.h"

namespace Tessaril {
namespace Storage {
namespace {

constexpr const char* kTag = "Bitfield";

// Entry v is the number of 1 bits of v.
struct BitCountTable {
  uint8_t counts[256];
  constexpr BitCountTable() : counts() {
    // Halving v drops its lowest bit and leads to an entry already filled: for 13 (binary 1101) it
    // is 1 + counts[6] = 1 + 2 = 3. Entry 0 reads its own zeroed value.
    for (int v = 0; v < 256; ++v) counts[v] = uint8_t((v & 1) + counts[v >> 1]);
  }
};
constexpr BitCountTable kBitCounts;

// Characters that are not hex digits keep the value 0, the same as '0', so the table cannot be
// used to validate text.
struct HexTable {
  uint8_t values[256];
  constexpr HexTable() : values() {
    for (int c = '0'; c <= '9'; ++c) values[c] = uint8_t(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) values[c] = uint8_t(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) values[c] = uint8_t(c - 'a' + 10);
  }
};
constexpr HexTable kHex;

// Rounds up to whole bytes, so 9 bits take 2. The sum is taken in 64 bits because adding 7 to a
// count near INT32_MAX would overflow.
int32_t ByteCountOf(int32_t bitCount) { return int32_t((int64_t(bitCount) + 7) >> 3); }

void ReleaseHeap(void* owner) { Memory::Free(owner); }
void ReleaseShared(void* owner) { Memory::SharedMemoryClose(static_cast<Memory::SharedMemory*>(owner)); }

// The zero fill leaves release null, so DestroyArray can take a record that owns no storage yet.
Bitfield* NewRecord() {
  void* record = nullptr;
  if (!Memory::AllocateTagged(&record, sizeof(Bitfield), Memory::kZeroFill, kTag, __LINE__, kTag)) return nullptr;
  return static_cast<Bitfield*>(record);
}

// The storage goes first, since its owner and release function are read from the record. Null is
// accepted.
void DestroyArray(Bitfield* array) {
  if (!array) return;
  if (array->release) array->release(array->owner);
  Memory::FreeTagged(array, 0, kTag, __LINE__, kTag);
}

// memcpy allows a load from any address, where a cast pointer would need an aligned one.
uint32_t LoadWord(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

// Spells out the entries of kHex, 16 rows of 16, as a plain array that other sources can link to.
const uint8_t kHexDigitValues[256] = {
#define TESSARIL_HEX_ROW(r)                                                                                   \
  kHex.values[r + 0], kHex.values[r + 1], kHex.values[r + 2], kHex.values[r + 3], kHex.values[r + 4],        \
      kHex.values[r + 5], kHex.values[r + 6], kHex.values[r + 7], kHex.values[r + 8], kHex.values[r + 9],    \
      kHex.values[r + 10], kHex.values[r + 11], kHex.values[r + 12], kHex.values[r + 13], kHex.values[r + 14], \
      kHex.values[r + 15]
    TESSARIL_HEX_ROW(0),   TESSARIL_HEX_ROW(16),  TESSARIL_HEX_ROW(32),  TESSARIL_HEX_ROW(48),
    TESSARIL_HEX_ROW(64),  TESSARIL_HEX_ROW(80),  TESSARIL_HEX_ROW(96),  TESSARIL_HEX_ROW(112),
    TESSARIL_HEX_ROW(128), TESSARIL_HEX_ROW(144), TESSARIL_HEX_ROW(160), TESSARIL_HEX_ROW(176),
    TESSARIL_HEX_ROW(192), TESSARIL_HEX_ROW(208), TESSARIL_HEX_ROW(224), TESSARIL_HEX_ROW(240),
#undef TESSARIL_HEX_ROW
};

IBitfieldFactory::~IBitfieldFactory() = default;

void IBitfieldFactory::Destroy(Bitfield* array) { DestroyArray(array); }

// Nothing is shared locally: the caller gets its own array back, and the name and size are
// ignored.
Bitfield* LocalBitfieldFactory::Share(const char*, int64_t, Bitfield* array) { return array; }

Bitfield* LocalBitfieldFactory::Create(int64_t bitCount) { return CreateHeapBitfield(int32_t(uint32_t(bitCount))); }

// The factory is made on the first call, so it can be used during static initialisation as well.
LocalBitfieldFactory& GetLocalBitfieldFactory() {
  static LocalBitfieldFactory factory;
  return factory;
}

// All bits start clear. Returns null for a negative count or when either allocation fails;
// otherwise the array is freed through DestroyArray.
Bitfield* CreateHeapBitfield(int32_t bitCount) {
  if (bitCount < 0) return nullptr;
  Bitfield* array = NewRecord();
  if (!array) return nullptr;
  const int32_t bytes = ByteCountOf(bitCount);
  void* data = nullptr;
  // A block of at least one byte, so that an empty array has an owner too.
  if (!Memory::AllocateTagged(&data, uint32_t(bytes > 0 ? bytes : 1), Memory::kZeroFill, kTag, __LINE__, kTag)) {
    // The record has no storage yet, so freeing the record alone is enough.
    Memory::FreeTagged(array, 0, kTag, __LINE__, kTag);
    return nullptr;
  }
  array->data = static_cast<uint8_t*>(data);
  array->bitCount = bitCount;
  array->byteCount = bytes;
  array->owner = data;
  array->release = ReleaseHeap;
  return array;
}

void InitSharedBitfield(Bitfield* array, void* data, int32_t bitCount, Memory::SharedMemory* sharedMemory) {
  array->data = static_cast<uint8_t*>(data);
  array->bitCount = bitCount;
  array->byteCount = ByteCountOf(bitCount);
  // The owner is the mapping's handle, not the data pointer, because ReleaseShared casts it back
  // in order to close it.
  array->owner = sharedMemory;
  array->release = ReleaseShared;
}

// Takes over initial and destroys it on every path, failures included, so the caller must not
// touch it afterwards. Null means that no shared array could be made.
Bitfield* CreateSharedBitfield(const char* path, int64_t bitCount, Bitfield* initial) {
  Bitfield* result = nullptr;
  char absolute[File::kPathBufferSize];
  const int64_t bytes = (bitCount + 7) / 8;
  Memory::SharedMemory* shared = nullptr;
  // The limit on bitCount is what lets the casts below narrow it and the byte count without loss.
  if (path && bitCount >= 0 && bitCount <= INT32_MAX && File::MakeAbsolutePath(path, absolute, sizeof absolute)) {
    const int opened = Memory::SharedMemoryOpen(absolute, uint32_t(bytes), &shared);
    if (opened != Memory::kSharedMemoryFailed) {
      result = NewRecord();
      if (!result) {
        // No record exists to own the mapping, so it has to be closed here.
        Memory::SharedMemoryClose(shared);
      } else {
        // The creator seeds the bits; later processes adopt them. Never more
        // than the initial array holds.
        if (opened == Memory::kSharedMemoryCreated && initial && initial->data) {
          // Takes the smaller of the two sizes: a 2-byte initial array seeds only the first 2
          // bytes of a 4-byte mapping.
          const int64_t seed = initial->byteCount < bytes ? initial->byteCount : bytes;
          if (seed > 0) std::memcpy(shared->view, initial->data, size_t(seed));
        }
        InitSharedBitfield(result, shared->view, int32_t(bitCount), shared);
      }
    }
  }
  DestroyArray(initial);
  return result;
}

// Bits are numbered from the low end of each byte: bit 10 is byte 1, mask 0x04. Neither this nor
// Set and Clear checks the range, so bit must lie in [0, bitCount).
bool Test(const Bitfield* array, int32_t bit) { return (array->data[bit >> 3] >> (bit & 7)) & 1; }

void Set(Bitfield* array, int32_t bit) {
  // An atomic update of the whole byte, so that threads changing neighbouring bits do not lose
  // each other's changes.
  __atomic_fetch_or(&array->data[bit >> 3], uint8_t(1u << (bit & 7)), __ATOMIC_SEQ_CST);
}

void Clear(Bitfield* array, int32_t bit) {
  __atomic_fetch_and(&array->data[bit >> 3], uint8_t(~(1u << (bit & 7))), __ATOMIC_SEQ_CST);
}

// Counts whole bytes, so any bits set past bitCount in the last byte are included; they must be
// clear for an exact count.
uint64_t CountSetBits(const Bitfield* array) {
  const uint8_t* data = array->data;
  if (array->byteCount <= 0 || !data) return 0;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  // A byte range that would wrap round the address space counts as empty.
  if (start + uintptr_t(array->byteCount) < start) return 0;
  const size_t count = size_t(array->byteCount);
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 2 <= count; i += 2) bits += kBitCounts.counts[data[i]] + kBitCounts.counts[data[i + 1]];
  // An odd byte count leaves one byte over from the pairs.
  if (i < count) bits += kBitCounts.counts[data[i]];
  return bits;
}

// Tests bits 0 to lastBit in shrinking steps. For lastBit 76 there are 77 bits: one group of 64,
// one whole byte, then 5 bits under mask 0x1F. A negative lastBit is an empty range and gives
// true.
bool AllSetThrough(const Bitfield* array, int32_t lastBit) {
  if (lastBit < 0) return true;
  if (lastBit >= array->bitCount) return false;
  const int64_t n = int64_t(lastBit) + 1;
  const uint8_t* data = array->data;
  const int64_t groups = n / 64;
  for (int64_t g = 0; g < groups; ++g, data += 8) {
    if (LoadWord(data) != 0xFFFFFFFFu || LoadWord(data + 4) != 0xFFFFFFFFu) return false;
  }
  for (int64_t b = 0; b < (n % 64) / 8; ++b, ++data) {
    if (*data != 0xFF) return false;
  }
  const int rest = int(n % 8);
  // Must come before the last read: when the range ends on a byte boundary, data may already point
  // past the array.
  if (rest == 0) return true;
  const uint8_t mask = uint8_t((1u << rest) - 1);
  return (*data & mask) == mask;
}

// Gives the whole bytes that hold both end bits: bits 5 to 17 give offset 0 and count 3. The outer
// bytes may also carry bits outside the range.
uint8_t* ByteSpan(const Bitfield* array, int32_t firstBit, int32_t lastBit, int64_t* offset, int64_t* count) {
  *offset = firstBit / 8;
  *count = int64_t(lastBit / 8) - int64_t(firstBit / 8) + 1;
  return array->data + *offset;
}

}  // namespace Storage
}  // namespace Tessaril

namespace {

struct BitfieldRegistration {
  // As a member it is initialised before the constructor body, so the use is in place when the
  // dependencies are added.
  Tessaril::Using::ScopedUse use{"Tessaril::Storage::Bitfield"};
  BitfieldRegistration() {
    Tessaril::Using::AddDependency("Tessaril::Storage::Bitfield", "Tessaril::Memory");
    Tessaril::Using::AddDependency("Tessaril::Storage::Bitfield", "Tessaril::SharedMemory");
    Tessaril::Using::AddDependency("Tessaril::Storage::Bitfield", "Tessaril::File");
  }
} g_bitfieldRegistration;

}  // namespace
