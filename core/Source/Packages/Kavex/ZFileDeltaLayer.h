// Delta files: a file of an archive stored as a patch against the older
// version of the same file in an archive below it (block flag
// ZFILE_FLAG_PATCH). Stored form, at the file's data position:
//
//   0   u32  header size, 28
//   4   u32  flags, 0x80000000
//   8   u32  delta size: the length of the patch data once decoded
//   12  16   MD5 of the decoded patch data
//   28  ...  the patch data, stored like any file's data (sectors,
//            compression), decoding to a chunked patch ("PTCH", "MD5_", ...)
//
// The block record gives the finished (target) file's size and MD5, a stored
// size that includes the 28 header bytes, and a delta flag of 1.
//
// Two layers make such a file read like the finished file. The patch-source
// layer (kKvxstackPatchSource), on the stack a delta file is opened with,
// reads the header at the first read (at once when the archive or the open
// asks for raw delta reads, ZFILE_OPEN_RAW_DELTA) and moves the file to the
// stack of the delta layer (kKvxstackDelta) in its place. The delta layer
// finds the older version by name and MD5 in the archives after the file's
// own, follows the chain of older versions down to a complete file, applies
// every patch in turn and checks every step with MD5s. Raw reads serve the
// decoded patch data and report its length as the size.
//
// On the write side the delta layer sits in the write stack of a new delta
// file: it takes the patch's sizes and digests from its first write, has
// the writer leave room for the header in front of the data, hashes the
// patch data itself and, at Close, writes the header and the record of the
// finished file.
//
// Body: core/Source/Packages/Kavex/ZFileDeltaLayer.cpp.
#pragma once

#include <cstdint>

#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileFormat.h"
#include "Tessaril/Kavex/ZFileIO.h"

constexpr uint32_t ZFILE_DELTA_HEADER_SIZE = 28;
constexpr uint32_t ZFILE_DELTA_HEADER_FLAGS = 0x80000000u;
/// Bytes the reader takes from the data position to find the header.
constexpr uint32_t ZFILE_DELTA_HEADER_READ = 256;

/// The metadata header of a delta file.
struct ZFileDeltaHeader {
  uint32_t headerSize;
  uint32_t flags;
  uint32_t deltaSize;
  uint8_t patchMD5[ZFILE_MD5_SIZE];
};

enum class ZFileDeltaHeaderStatus {
  Ok,
  Short,    // fewer bytes than a header
  Corrupt,  // byte 2 not 0, or the flags word not 0x80000000
};

/// Reads the header at the start of `length` bytes.
[[nodiscard]] ZFileDeltaHeaderStatus ZFileParseDeltaHeader(const uint8_t* bytes, uint32_t length,
                                                           ZFileDeltaHeader* header);
/// Lays out a header of ZFILE_DELTA_HEADER_SIZE bytes.
void ZFileStoreDeltaHeader(uint8_t* out, uint32_t deltaSize, const uint8_t patchMD5[ZFILE_MD5_SIZE]);

/// Whether the patch data a header announces can lie in the stored bytes of
/// `record` (the delta file's record; sectorSize the archive's): a delta
/// size above 0 whose sector table fits, or that the stored bytes hold when
/// the data is stored whole. Null when it can; else why not.
const char* ZFileCheckDeltaGeometry(const ZFileDeltaHeader& header, const ZFileBlockRecord& record,
                                    uint32_t sectorSize);

/// The "MD5_" chunk of the chunked patch at the start of `length` bytes:
/// false when it is missing or incomplete, or when both digests are equal.
[[nodiscard]] bool ZFileReadPatchDigests(const uint8_t* bytes, uint32_t length, uint8_t source[ZFILE_MD5_SIZE],
                                         uint8_t target[ZFILE_MD5_SIZE]);
/// The "PTCH" chunk's source and target sizes; false when it is missing.
[[nodiscard]] bool ZFileReadPatchSizes(const uint8_t* bytes, uint32_t length, uint32_t* sourceSize,
                                       uint32_t* targetSize);

/// Whether the delta file `unit` is read raw: its open or its archive asked
/// for ZFILE_OPEN_RAW_DELTA.
bool ZFileDeltaReadsRaw(IOUnit* unit);

/// Registers the patch-source and delta layers with the stack manager
/// (once; later calls do nothing).
void ZFileRegisterDeltaLayers();

namespace System_Kavex {

class DeltaData;

/// Reads the header of the delta file `unit` and moves it to the delta
/// layer's stack; does nothing and succeeds when its stack has no
/// patch-source layer (the move is done, or the file is no delta file).
[[nodiscard]] bool ReadAndInitializeMetadata(IOUnit* unit);

/// Makes the state of a delta file (DeltaData::Create) and, with a header,
/// moves its entry to the patch data (AdjustHandleBlockEntry).
[[nodiscard]] bool InitializeDeltaData(IOUnit* unit, const ZFileDeltaHeader* header, bool raw);

/// The state of one open delta file (IOUnit::deltaState).
class DeltaData {
 public:
  /// The state of `owner` with the header it was read with, or empty (the
  /// write side) when header is null; null when no memory is left.
  static DeltaData* Create(IOUnit* owner, const ZFileDeltaHeader* header, bool raw);
  /// Frees the applied buffer and the source reference, then the state.
  static void Destroy(DeltaData* data);

  /// ReadAndInitializeMetadata for this file's source, then for its source
  /// and so on; false when a link has no opened source.
  [[nodiscard]] bool InitializeChain();
  /// The two digests of the patch's "MD5_" chunk, read once.
  [[nodiscard]] bool LoadDigests(const KvxstackLayer* layer);
  /// Opens the older version by name and source MD5 in the archives after
  /// this file's.
  [[nodiscard]] bool OpenSrcFile();
  /// The chain as a read needs it: digests loaded, the source opened and its
  /// chain initialised; false, with the chain-complete byte cleared when a
  /// link is missing.
  [[nodiscard]] bool CheckChain(const KvxstackLayer* layer);
  /// Serves count bytes of the finished file at offset (the patch data when raw).
  [[nodiscard]] bool Read(const KvxstackLayer* layer, void* buffer, int64_t offset, uint32_t* count);
  /// Builds the whole finished file into destination (target size bytes).
  [[nodiscard]] bool PatchIntoBuffer(uint8_t* destination);
  /// Builds the finished file into the applied buffer once.
  [[nodiscard]] bool PatchIntoAppliedBuffer();
  /// Applies this link's patch to source (sourceLength bytes) into output
  /// (the target size): the patch data must have the header's MD5 (read once
  /// more when a repair of `file`, the link's box or null, may help) and the
  /// output the target MD5.
  [[nodiscard]] bool PatchLevel(HZFile* file, uint8_t* output, const uint8_t* source, uint32_t sourceLength);
  /// Reads the source whole into buffer (size bytes) and checks its MD5.
  [[nodiscard]] bool ReadSource(uint8_t* buffer, uint32_t size);
  /// The data position, stored size, size and handler follow the header.
  [[nodiscard]] bool AdjustHandleBlockEntry();
  void GetDigests(uint8_t source[ZFILE_MD5_SIZE], uint8_t target[ZFILE_MD5_SIZE]) const;
  /// Position of the patch data: the header's position + 28.
  int64_t ResetDataPosition() const { return dataPosition < 0 ? -1 : dataPosition + ZFILE_DELTA_HEADER_SIZE; }

  /// Write side: takes the sizes and digests from the first write and has
  /// the writer leave room for the header; hashes what is written.
  [[nodiscard]] bool Write(const KvxstackLayer* layer, KvxstackOp* op);
  /// Write side, at Close: completes the patch data, then writes the header
  /// and the finished file's record. True when nothing was written.
  [[nodiscard]] bool FinishWrite();

  uint32_t deltaSize;              // 0 when opened without a header
  uint64_t targetSize;             // the file's size from its block record
  uint8_t metadataParsed;          // write side: the patch's chunks were read
  uint8_t broken;                  // the delta open failed: every operation fails
  uint8_t raw;                     // raw delta reads: no patch is applied
  uint8_t writing;                 // the file is being written
  uint8_t* applied;                // the finished file, once built for a partial read
  uint32_t appliedSize;
  IOUnit* owner;                   // the delta file (not counted)
  HZFile* source;                  // the older version; null until opened
  int64_t dataPosition;            // the header's position; -1 until placed (write side)
  uint32_t patchSourceSize;        // from "PTCH"
  uint32_t patchTargetSize;
  uint8_t sourceMD5[ZFILE_MD5_SIZE];  // from "MD5_"
  uint8_t targetMD5[ZFILE_MD5_SIZE];
  uint8_t patchMD5[ZFILE_MD5_SIZE];   // from the header
  uint8_t digestsLoaded;
  uint32_t writtenLength;          // write side: patch bytes written
  Tessaril::Hash::MD5Context writtenMD5;  // write side: their MD5

 private:
  DeltaData() = default;
};

}  // namespace System_Kavex

/// The delta state of a unit on the delta layer's stack; null otherwise.
System_Kavex::DeltaData* ZFileDeltaDataOf(const IOUnit* unit);
