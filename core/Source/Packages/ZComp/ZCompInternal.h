// Internals of the codec layer shared by its bodies and its tests: the stage
// routing of the dispatcher, the library glue stages and the per-thread
// scratch arena. The public calls are in Tessaril/ZComp/ZComp.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessaril/ZComp/ZComp.h"
#include "ZCompCodecs.h"

namespace System_ZComp {

/// Runs one or two decoder stages over a payload (the stored buffer without
/// its type byte), routing every stage so that its input and output never
/// overlap; the last stage's output ends up in the destination.
[[nodiscard]] bool DecompressStages(uint8_t* destination, uint32_t* destinationLength,
                                    const uint8_t* source, uint32_t sourceLength,
                                    const ZCompDecodeStage* stages, int stageCount);

/// The decoder stages of a type, in decoding order; 0 for an unknown type.
int GetDecodeStages(uint8_t type, ZCompDecodeStage stages[2]);

// ---------------------------------------------------------------------------
// Library glue stages (same contracts as the stages of ZCompCodecs.h).

/// zlib (type 0x02): inflate of a stream with a zlib header, any window,
/// by libdeflate in one call (DecodeZlibStreaming where it cannot be had).
[[nodiscard]] bool DecodeZlib(uint8_t* destination, uint32_t* length, const uint8_t* source,
                              uint32_t sourceLength);
/// The same by zlib's inflate: the same results and the same refusals.
[[nodiscard]] bool DecodeZlibStreaming(uint8_t* destination, uint32_t* length, const uint8_t* source,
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

  /// zlib streams kept for the thread's life (ZCompLibraries.cpp): deflate
  /// and inflate set up once and reset between sectors instead of set up and
  /// torn down for each. Their memory comes from the C run-time heap, never
  /// the arena. Deflaters are kept per (level, window bits), most recent first.
  static constexpr int kDeflaterCount = 4;
  struct Deflater {
    int level = 0;
    int windowBits = 0;
    void* stream = nullptr;  // a z_stream; null when the entry is empty
  };

  alignas(kAlignment) uint8_t arena[kArenaSize];  // the bump-allocated bytes
  uint8_t* top;                                   // next free byte of the arena
  void* inflater = nullptr;                       // a z_stream, or null until the first inflate
  void* decompressor = nullptr;                   // a libdeflate_decompressor, or null until the first decode
  Deflater deflaters[kDeflaterCount];

  ThreadScratch() : top(arena) {}
  ~ThreadScratch();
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

/// Ends the zlib streams and the decompressor a thread's scratch keeps
/// (ZCompLibraries.cpp).
void ReleaseZlibStreams(ThreadScratch* scratch);

}  // namespace System_ZComp
