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
// The codec layer's public face: the type byte, compression lists, the
// dispatcher and the DCL explode entry point. The stages, the library glue
// and the arena are private (ZCompInternal.h, ZCompCodecs.h).
//
// Bodies: core/Source/Packages/ZComp/ZComp.cpp (dispatcher), ZCompScratch.cpp
// (arena), ZCompLibraries.cpp (zlib and bzip2 glue), ZCompLzma.cpp (LZMA glue
// over the LZMA SDK's C API), ZCompDcl.cpp (explode).
#pragma once

#include <cstddef>
#include <cstdint>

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

/// Facility and code of the codecs' reports on the thread's error context (an
/// unknown type byte is reported with the type value as code). The facility
/// is the archive library's: the codecs fail its reads and writes, and its
/// callers read the records as its own.
constexpr int ZCOMP_ERROR_FACILITY = 4;
constexpr int ZCOMP_ERROR_INVALID_PARAMETER = 87;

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

/// True when Decompress verifies what it decodes from a stored form whose
/// type byte is `type`: zlib's Adler-32 and bzip2's CRCs cover the decoded
/// bytes. LZMA's stream has no such check, whatever Compress assumes of it.
bool DecodeVerifiesOutput(uint8_t type);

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

// ---------------------------------------------------------------------------
// DCL explode (type 0x08)

/// Results of DCLExplode.
enum DCLResult : int {
  kDclDone = 0,             // end marker reached, all output written
  kDclOutputFull = 1,       // the output did not fit the destination
  kDclInputEnded = 2,       // input ran out before the end marker
  kDclBadLiteralMode = -1,  // byte 0 above 1
  kDclBadDictionary = -2,   // byte 1 not 4, 5 or 6
  kDclBadDistance = -3,     // a match reaches before the start of the output
  kDclBadCode = -9,         // a code longer than 13 bits (cannot occur with the complete fixed codes)
};

/// Explodes `source` into `destination`. `produced` receives the bytes
/// written, also when the result is not kDclDone. Also the direct decoder of
/// sectors stored as implode data: there too the source must not overlap the
/// destination (the output may run ahead of the input it has not read yet).
[[nodiscard]] int DCLExplode(uint8_t* destination, uint32_t capacity, uint32_t* produced,
                             const uint8_t* source, uint32_t sourceLength);

}  // namespace System_ZComp
