// The compression dispatcher: the one place where a buffer (mostly a sector
// of a file inside an archive) gets its stored form, and gets it back.
//
// Stored form: a stored buffer exactly as long as the expected decoded length
// is raw (the data unchanged, no type byte); any other stored buffer is one
// ZCompType byte followed by the payload of that type's codec chain. The
// reader learns the expected length from elsewhere (sector size, file size).
//
// Compress tries every (type, level) entry of a compression list and keeps
// the smallest result (the later entry among equal sizes), or the raw bytes
// when no entry beats them: data never grows by being stored. Decompress
// reads the type byte and undoes the chain in reverse order.
//
// zlib and LZMA take their working memory from a per-thread bump arena
// (ThreadScratch) that every such operation resets; bzip2 uses its own
// allocator. Both operations are reentrant and lock nothing.
//
// Bodies: ZComp.cpp (dispatcher), ZCompScratch.cpp (arena), ZCompLibraries.cpp
// (zlib and bzip2 glue), ZCompLzma.cpp (LZMA glue over the LZMA SDK's C API).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZCompCodecs.h"

/// The compression type byte in front of a stored buffer that is not raw. A
/// combined value is the bitwise or of its two single values.
enum ZCompType : uint8_t {
  kZCompHuffman = 0x01,
  kZCompZlib = 0x02,
  kZCompDcl = 0x08,
  kZCompBzip2 = 0x10,
  kZCompLzma = 0x12,
  kZCompSparse = 0x20,
  kZCompSparseZlib = 0x22,   // sparse, then zlib
  kZCompSparseBzip2 = 0x30,  // sparse, then bzip2
  kZCompAdpcmMono = 0x40,
  kZCompAdpcmMonoHuffman = 0x41,
  kZCompAdpcmMonoDcl = 0x48,
  kZCompAdpcmStereo = 0x80,
  kZCompAdpcmStereoHuffman = 0x81,
  kZCompAdpcmStereoDcl = 0x88,
};

/// One entry of a compression list: low byte the ZCompType, high byte a level
/// (zlib: 1 = level 9, 2 = level 1, anything else zlib's default; the other
/// codecs ignore it).
typedef uint16_t ZCompListEntry;

constexpr ZCompListEntry MakeZCompListEntry(uint8_t type, uint8_t level) {
  return static_cast<ZCompListEntry>(type | (level << 8));
}

namespace System_ZComp {

/// Decodes a stored buffer. `destinationLength` is in: the destination's
/// capacity, which is also the expected decoded length; out: the bytes
/// produced. Source and destination may be the same buffer or overlap.
/// Fails with code 87 on a source of 0 bytes or one longer than the capacity,
/// with the type value as code on an unknown type byte (both reported on the
/// thread's error context, facility 4), and without a report of its own when
/// a codec stage fails.
[[nodiscard]] bool Decompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source,
                              uint32_t sourceLength);

/// Runs one or two decoder stages over a payload (the stored buffer without
/// its type byte), routing every stage so that its input and output never
/// overlap; the last stage's output ends up in the destination.
[[nodiscard]] bool DecompressStages(uint8_t* destination, uint32_t* destinationLength,
                                    const uint8_t* source, uint32_t sourceLength,
                                    const ZCompDecodeStage* stages, int stageCount);

/// Makes the stored form of a buffer. The destination must hold at least
/// `sourceLength` bytes; `destinationLength` is in: the destination's capacity
/// (used only to detect overlap with the source); out: the stored length.
/// `sectorChecksum` is set to 1 when the stored form carries no integrity
/// check of its own (raw, 0x20, 0x22, 0x30), to 0 for 0x02, 0x10 and 0x12.
/// A null list counts as empty (store raw). Fails on a type the list may not
/// hold (reported with the type value as code), or when no scratch memory can
/// be had; a codec that cannot shrink the data only loses its candidate.
[[nodiscard]] bool Compress(uint8_t* destination, uint32_t* destinationLength, uint8_t* sectorChecksum,
                            const uint8_t* source, uint32_t sourceLength, uint32_t entryCount,
                            const ZCompListEntry* list);

/// The decoder stages of a type, in decoding order; 0 for an unknown type.
int GetDecodeStages(uint8_t type, ZCompDecodeStage stages[2]);

// ---------------------------------------------------------------------------
// Library glue stages (same contracts as the stages of ZCompCodecs.h).

/// zlib (type 0x02): inflate of a stream with a zlib header, any window.
[[nodiscard]] bool DecodeZlib(uint8_t* destination, uint32_t* length, const uint8_t* source,
                              uint32_t sourceLength);
/// One deflate call with Z_FINISH into the limited output; the window shrinks
/// with small inputs (ZlibWindowBits).
void EncodeZlib(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                uint32_t* extra, uint8_t level);
/// zlib's level for a list entry's level byte.
int ZlibLevel(uint8_t level);
/// Window bits for an input length: 8 up to 256 bytes ... 15 above 16,384.
int ZlibWindowBits(uint32_t sourceLength);

/// bzip2 (type 0x10): the one-call buffer codec, block size 9 when encoding.
[[nodiscard]] bool DecodeBzip2(uint8_t* destination, uint32_t* length, const uint8_t* source,
                               uint32_t sourceLength);
void EncodeBzip2(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                 uint32_t* extra, uint8_t level);

/// LZMA (type 0x12). Payload: 0x00, the five property bytes (lc/lp/pb byte,
/// 32-bit little-endian dictionary size), the decoded length as 64-bit
/// little-endian (not read by the decoder), then the stream without end mark.
constexpr uint32_t kLzmaHeaderSize = 14;
[[nodiscard]] bool DecodeLzma(uint8_t* destination, uint32_t* length, const uint8_t* source,
                              uint32_t sourceLength);
void EncodeLzma(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                uint32_t* extra, uint8_t level);
/// 2^b for an input of b significant bits (1 for an empty input), at most 2^26.
uint32_t LzmaDictionarySize(uint32_t sourceLength);

// ---------------------------------------------------------------------------
// Per-thread scratch arena.

/// One block per thread: a bump arena that zlib's and the LZMA SDK's
/// allocation hooks draw from. Every zlib or LZMA operation resets it first,
/// so nothing in it outlives one operation. Requests that do not fit go to
/// Tessaril::Memory; a free inside the arena does nothing.
struct ThreadScratch {
  static constexpr uint32_t kArenaSize = 300000;
  /// Allocations are rounded to this: the libraries keep pointers and 64-bit
  /// values in what they allocate.
  static constexpr uint32_t kAlignment = 16;

  alignas(kAlignment) uint8_t arena[kArenaSize];  // the bump-allocated bytes
  uint8_t* top;                                   // next free byte of the arena

  ThreadScratch() : top(arena) {}
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  /// The calling thread's arena, made on first use and destroyed when the
  /// thread ends; null when no thread-local slot or no memory can be had
  /// (the hooks then use Tessaril::Memory alone).
  static ThreadScratch* Get();
  /// Arenas alive in the process (made and not yet destroyed).
  static int32_t LiveCount();

  void Reset() { top = arena; }
  bool Contains(const void* block) const;
  /// The next bytes of the arena when they fit, else a block from
  /// Tessaril::Memory; null when neither can be had.
  void* Allocate(size_t size);
  void Free(void* block);

  /// The same with a null arena meaning "Tessaril::Memory only".
  static void* Allocate(ThreadScratch* scratch, size_t size);
  static void Free(ThreadScratch* scratch, void* block);
};

}  // namespace System_ZComp
