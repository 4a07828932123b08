// Partial files: the local copy of a streamed file, filled block by block.
//
// The copy has the remote file's full size from the start; a residency
// bitmap tells which blocks hold real data. Two layouts:
// - PartialFile: one file, the data, then the bitmap, then a 24-byte trailer
//   ("ptv3", version 3, id, size, block size);
// - SplitPartialFile: the data file holds only the data; the bitmap lives in
//   "<data>.meta" behind a 24-byte header ("PARTIAL1", size, id, block size).
// Bitmap bit i is bit (i mod 8), least significant first, of byte (i div 8).
//
// A "<data>.lock" companion decides which process writes the metadata: only
// its holder writes; the others read the data and skip metadata writes. It is
// held open without sharing and, on POSIX, under an exclusive flock; its
// last-write time is refreshed after every metadata write.
//
// Residency is reset whenever the stored id, size or block size differ from
// what the opener expects, so that the data of another version of the file is
// never served. Bytes written into a block piece by piece count by their
// ranges: a block becomes resident only once every byte of it was written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Tessaril/File.h"
#include "Tessaril/Lock.h"

namespace Tessaril {
namespace Storage {

struct Bitfield;
class PartialBlockTracker;

constexpr int32_t kDefaultBlockSize = 16384;
/// The default block size of partial files.
int32_t DefaultBlockSize();

/// A range of a file; the fetch window of the storage unit.
struct BlockRange {
  int64_t offset = 0;
  int64_t length = 0;
  int32_t blockCount = 0;
};

/// Everything a storage unit can read from.
class StorageSource {
 public:
  virtual ~StorageSource();
  /// Reads [offset, offset + length) into buffer; true when every byte came.
  [[nodiscard]] virtual bool Read(void* buffer, int64_t offset, int64_t length) = 0;
  /// Moves the range's start past the resident blocks at its head: true as
  /// soon as a missing block starts it, false once the start reaches the end
  /// of the range (length may then be negative).
  virtual bool SkipResidentHead(BlockRange& range) = 0;
  /// Sets the range's length to the run of missing blocks at its start
  /// (within the range given); true when that run is not empty.
  virtual bool MeasureMissingRun(BlockRange& range) = 0;
  /// Widens the range to whole blocks (capped at the file's end) and counts them.
  virtual void AlignRange(BlockRange& range) = 0;
};

/// A source that keeps data locally.
class BackingStore : public StorageSource {};

/// Options of an open, copied by value.
struct PartialFileOptions {
  File::PreallocateRequest preallocation;  // for the data file
  uint8_t sparse = 0;                      // ask for a sparse data file
  uint8_t reserved[7] = {};                // copied along, not read
};
/// Target 0, status 1, no callback, chunk size 1,000,000, not sparse.
void InitPartialFileOptions(PartialFileOptions* options);

/// The lock file of a partial file.
struct LockRecord {
  File::FileHandle* handle = nullptr;  // open while held
  File::FileLock osLock;               // POSIX: the exclusive flock beside the handle
  std::string path;

  LockRecord() = default;
  /// Takes the lock at once (CreateLockFile); not held when that failed.
  explicit LockRecord(std::string lockPath);
  LockRecord(LockRecord&& other) noexcept;
  LockRecord& operator=(LockRecord&& other) noexcept;
  LockRecord(const LockRecord&) = delete;
  LockRecord& operator=(const LockRecord&) = delete;
  ~LockRecord();
  bool IsHeld() const { return handle != nullptr; }
};

class PartialFileBase : public BackingStore {
 public:
  /// The lock protocol between processes.
  struct Locking {
    /// Opens and locks the lock file on the default stack below the
    /// streaming layer; null (code 3, facility 2) when another holds it or it
    /// cannot be made.
    static File::FileHandle* CreateLockFile(const char* path, File::FileLock* osLock);
    /// Not held here and the file is missing or untouched for over 50 seconds.
    static bool IsStale(const LockRecord& lock);
    /// Closes and deletes the lock file while still holding it, so that a
    /// lock another process takes afterwards is never deleted.
    static void Release(LockRecord& lock);
    /// Refreshes the lock's last-write time.
    static void Touch(LockRecord& lock);
    /// True when held, or when taking it now succeeds.
    static bool Acquire(LockRecord& lock);
  };

  ~PartialFileBase() override;

  /// Fails outside [0, size) and, unless complete, over blocks not resident.
  bool Read(void* buffer, int64_t offset, int64_t length) override;
  bool SkipResidentHead(BlockRange& range) override;
  bool MeasureMissingRun(BlockRange& range) override;
  void AlignRange(BlockRange& range) override;
  int32_t GetBlockSize() const { return blockSize_; }
  int64_t GetSize() const { return size_; }
  int32_t GetId() const { return id_; }
  /// The size when complete; else set bits times the block size.
  int64_t GetResidentBytes() const;
  /// The aligned write: offset a block multiple, length a block multiple or
  /// ending at the file's end; sets the blocks' bits.
  [[nodiscard]] virtual bool WriteBlocks(const void* buffer, int64_t offset, uint32_t length) = 0;
  [[nodiscard]] virtual bool FlushMetadata() = 0;
  virtual void Close() = 0;
  /// The unaligned write: records the bytes' ranges (MarkWritten).
  [[nodiscard]] virtual bool WriteRange(const void* buffer, int64_t offset, uint32_t length);
  /// Records that [offset, offset + length) now holds data.
  void MarkWritten(int64_t offset, uint32_t length);
  bool IsRangeResident(int64_t offset, int64_t length) const;
  /// Bytes of the range that lie in resident blocks.
  int64_t CountResidentBytes(int64_t offset, int64_t length) const;
  /// Clears the blocks' bits (and any partial counts) so that they are fetched again.
  bool MarkRemote(int64_t offset, int64_t length);
  bool IsFullyResident() const { return complete_; }
  bool IsUnlocked() const { return !lock_.IsHeld(); }
  /// The first run of missing blocks in the range; true when the scan
  /// reached the range's end, false when a resident block stopped it.
  bool FindMissingRun(int64_t offset, int64_t length, BlockRange& run) const;
  /// Same id and size, and the data file's path equals name (case and slash
  /// direction ignored).
  bool Matches(const char* name, int64_t size, int32_t id) const;
  bool HasId(int32_t id) const { return id_ == id; }
  virtual void ExtendDirtyRange(int32_t firstBlock, int32_t lastBlock);
  /// The data file (for tests and the streaming layer).
  File::FileHandle* GetDataFile() const { return data_; }
  /// The bitmap's bytes, null without a bitmap.
  const uint8_t* GetBitmapBytes(int64_t* count) const;

 protected:
  PartialFileBase(int64_t size, int32_t id, File::FileHandle* data, LockRecord lock);
  int32_t BlockCount() const;
  int64_t BitmapBytes() const;
  bool TestBlock(int32_t block) const;
  void SetBlock(int32_t block);
  /// Drops every partial count, here and in the process-wide store.
  void ForgetPartialBlocks();
  /// Gives the space of missing blocks back to the data file's volume.
  void ReleaseMissingRanges();
  bool AddPartial(int32_t block, uint32_t begin, uint32_t end);
  /// The data write of WriteBlocks: the alignment rules, then the blocks'
  /// bits; the layouts add their metadata writes.
  bool WriteWholeBlocks(const void* buffer, int64_t offset, uint32_t length, int32_t* first, int32_t* last);

  int64_t size_;
  int32_t blockSize_ = kDefaultBlockSize;
  int32_t id_;
  Bitfield* bitmap_ = nullptr;
  bool complete_ = false;
  LockRecord lock_;
  std::unique_ptr<PartialBlockTracker> partialBlocks_;
  File::FileHandle* data_;
  Lock::Mutex metaLock_;  // the dirty range and the metadata writes, for writers on several threads

};

/// Data, bitmap and trailer in one file. The bitmap is written lazily: its
/// dirty bytes at most every 28 seconds of writing, and at Close when it
/// changed since the open.
class PartialFile : public PartialFileBase {
 public:
  ~PartialFile() override;
  bool WriteBlocks(const void* buffer, int64_t offset, uint32_t length) override;
  bool FlushMetadata() override;
  void Close() override;
  void ExtendDirtyRange(int32_t firstBlock, int32_t lastBlock) override;
  bool IsOpen() const { return open_; }

 private:
  friend PartialFileBase* OpenPartialFile(const File::FileStack&, const char*, int64_t, int32_t,
                                          PartialFileOptions*);
  PartialFile(int64_t size, int32_t id, File::FileHandle* data, LockRecord lock, const PartialFileOptions& options);
  bool OpenExisting(const File::FileStack& stack);
  bool AllocateBitmap(bool allResident);
  bool RebuildHeader();
  bool WriteBitmapRange(int32_t firstBlock, int32_t lastBlock);

  PartialFileOptions options_;
  int32_t dirtyFirst_ = -1;
  int32_t dirtyLast_ = -1;
  uint64_t lastFlushMs_;
  uint8_t bitmapDigest_[16] = {};
  bool open_ = false;
  bool attached_ = true;
};

/// The data file and its ".meta" companion, written after every aligned write.
class SplitPartialFile : public PartialFileBase {
 public:
  ~SplitPartialFile() override;
  bool WriteBlocks(const void* buffer, int64_t offset, uint32_t length) override;
  bool FlushMetadata() override;
  void Close() override;

 private:
  friend PartialFileBase* OpenSplitPartialFile(const File::FileStack&, const char*, int64_t, int32_t,
                                               PartialFileOptions*);
  SplitPartialFile(int64_t size, int32_t id, File::FileHandle* data, File::FileHandle* meta, LockRecord lock);
  bool WriteMetaFile();
  /// Adopts the stored bitmap when the header matches size, id and block size.
  bool ReadMetaHeader();

  File::FileHandle* meta_;
};

/// Opens (creating when needed) a partial file of the given size and id on
/// the stack; null after the retries ran out, at once after a failure to
/// write the metadata (facility 22) or when options->preallocation.status is
/// 5 (canceled). The caller owns the result.
[[nodiscard]] PartialFileBase* OpenPartialFile(const File::FileStack& stack, const char* path, int64_t size,
                                               int32_t id, PartialFileOptions* options);
[[nodiscard]] PartialFileBase* OpenSplitPartialFile(const File::FileStack& stack, const char* path, int64_t size,
                                                    int32_t id, PartialFileOptions* options);

/// Empties the process-wide store of the partial counts of closed files.
void ClearPartialBlockStore();

/// The pause between open attempts; the tests replace it (null: the real sleep).
void SetOpenRetrySleep(void (*sleep)(uint32_t milliseconds));

/// Metadata formats, for tests and the fuzz target.
constexpr uint32_t kTrailerSize = 24;
constexpr uint32_t kMetaHeaderSize = 24;
struct PartialTrailer {
  int32_t id = 0;
  int64_t size = 0;
  int32_t blockSize = 0;
};
/// Encodes the "ptv3" trailer.
void EncodeTrailer(const PartialTrailer& trailer, uint8_t out[kTrailerSize]);
/// Decodes a trailer; false unless the magic, version 3 and a block size above 0.
bool DecodeTrailer(const uint8_t* bytes, size_t length, PartialTrailer* out);
/// Encodes the "PARTIAL1" header.
void EncodeMetaHeader(const PartialTrailer& header, uint8_t out[kMetaHeaderSize]);
bool DecodeMetaHeader(const uint8_t* bytes, size_t length, PartialTrailer* out);
/// Blocks of a file: ceil(size / blockSize); -1 for a size or block size
/// that no bitmap can describe.
int64_t BlockCountFor(int64_t size, int32_t blockSize);

}  // namespace Storage
}  // namespace Tessaril
