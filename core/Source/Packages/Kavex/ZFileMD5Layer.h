// Chunk MD5 verification of files in archives that keep them (header MD5
// chunk size C above 0). Behind the S stored bytes of every such file lies
// its chunk MD5 area: one 16-byte MD5 per chunk of C stored bytes (the last
// chunk shorter), 16 x ceil(S / C) bytes at offset S from the file's data
// position. A digest of 16 zero bytes marks a chunk not hashed yet, which
// only a file being written accepts.
//
// The work is done on a second unit, the MD5 unit (mask kKvxstackMD5: the
// base-offset layer and Kvxstack_MD5), that ZFileAttachMD5Unit puts between
// an archive file's I/O handler and the archive's storage: the handler reads
// and writes the stored bytes through it. Reads are verified chunk by chunk
// before they reach the handler; writes hash the chunks they fill, and the
// table goes behind the data when the unit is flushed or closed.
//
// Body: core/Source/Packages/Kavex/ZFileMD5Layer.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "Tessaril/Kavex/ZFileIO.h"

namespace System_Kavex {

/// The state of one MD5 unit. Used by one request at a time: the archive
/// file's handler is its only client, and files read from several threads
/// carry the lock layer above that.
class MD5VerifyData {
 public:
  /// State for the file of `fileUnit` (S: its stored size, or its file size
  /// when that is 0) served through `md5Unit`. In write mode the table is
  /// made at once, all "not hashed yet".
  MD5VerifyData(IOUnit* md5Unit, IOUnit* fileUnit, uint32_t chunkSize, bool writeMode);
  MD5VerifyData(const MD5VerifyData&) = delete;
  MD5VerifyData& operator=(const MD5VerifyData&) = delete;

  /// Reads *count stored bytes at `offset` (a position of the storage: the
  /// file's data offset added) and verifies every chunk they touch. A range
  /// that starts beyond S fails; one that runs past S is cut at S.
  [[nodiscard]] bool ValidateRead(void* buffer, int64_t offset, uint32_t* count);
  /// Checks chunk i of `length` bytes against its stored digest, offering a
  /// mismatch to the unit's policy up to three times.
  [[nodiscard]] bool ValidateBlock(uint8_t* bytes, uint32_t chunk, uint32_t length);
  /// ValidateBlock for the length / C whole chunks of `bytes`, the first at
  /// stored offset rel (a multiple of C); false for a length below C.
  [[nodiscard]] bool ValidateBlocks(uint8_t* bytes, uint64_t rel, uint64_t length);
  /// Writes count stored bytes at `offset` (storage position) and hashes the
  /// chunks they fill; a gap before them is written as zeros first.
  [[nodiscard]] bool Write(const void* bytes, int64_t offset, uint32_t count);
  /// Write mode: stores the first ceil(written end / C) digests at the
  /// written end when they changed since they were last stored.
  [[nodiscard]] bool StoreTable();

  /// Follows the file's data offset (a new file is placed at its first write)
  /// and points the MD5 unit's handler at it.
  void SyncBase();

  bool WriteMode() const { return writeMode_; }
  uint64_t DataLength() const { return dataLength_; }
  uint64_t WrittenEnd() const { return writtenEnd_; }
  uint32_t ChunkSize() const { return chunkSize_; }
  /// The storage position of the file's first stored byte.
  int64_t Base() const { return base_; }

 private:
  uint32_t ChunkLength(uint64_t chunk) const;
  /// Exactly count stored bytes at stored offset rel, through the MD5 unit's
  /// own handler (never through a stack again).
  [[nodiscard]] bool ReadStored(void* buffer, uint64_t rel, uint32_t count);
  [[nodiscard]] bool WriteStored(const void* buffer, uint64_t rel, uint32_t count);
  /// Reads the table of a stored file once; false when it does not fit the
  /// storage or cannot be read.
  [[nodiscard]] bool LoadTable();
  /// Grows the chunk buffer to two chunks.
  [[nodiscard]] bool ReserveChunkBuffer();
  /// Write: the digest of chunk j after bytes [rel, rel + count) land in it;
  /// newEnd is the written end after the write.
  [[nodiscard]] bool HashChunk(const uint8_t* bytes, uint64_t rel, uint32_t count, uint64_t chunk, uint64_t newEnd,
                               uint8_t digest[16]);
  [[nodiscard]] bool WritePiece(const uint8_t* bytes, uint64_t rel, uint32_t count);

  IOUnit* md5Unit_;               // the MD5 unit: its handler reaches the storage, its policy repairs
  IOUnit* fileUnit_;              // the archive file served (not counted: it holds the MD5 unit)
  std::vector<uint8_t> table_;    // 16 x k digests; empty = not loaded
  std::vector<uint8_t> chunks_;   // two chunks of scratch for partial first and last chunks
  uint32_t chunkSize_;            // C
  uint64_t dataLength_;           // S: the offset of the MD5 area
  uint64_t chunkCount_;           // k = ceil(S / C)
  int64_t base_;                  // storage position of the file's stored bytes
  uint64_t writtenEnd_;           // highest stored offset written
  bool writeMode_;                // the file is being written: zero digests pass
  bool tableDirty_;               // digests changed since they were last stored
};

}  // namespace System_Kavex

/// Kvxstack_MD5 (bit kKvxstackMD5); registered by ZFileAttachMD5Unit before
/// its first MD5 unit.
const KvxstackLayerTable& ZFileMD5LayerTable();

/// Whether `size` stored bytes match the chunk MD5s that follow them in
/// `md5s` (16 x ceil(size / chunkSize) bytes); zero digests fail.
[[nodiscard]] bool ZFileCheckChunkMD5s(const uint8_t* bytes, uint64_t size, uint32_t chunkSize, const uint8_t* md5s);

/// When `source` is an MD5 unit written to, stores its table; true otherwise.
/// Writers call it after their last stored byte, so that a table that could
/// not be stored fails the file's close.
[[nodiscard]] bool ZFileFinishMD5Unit(HZFile* source);
