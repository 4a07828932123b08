// Storage units: one streamed file's local partial copy and remote source.
//
// A unit answers reads of any range of its file: resident parts come from
// the partial file, missing ones are downloaded (whole blocks), handed to
// the reader and written into the partial file so that they are resident
// next time. The storage tracker keeps one unit per file id and a 2-MiB arena
// of 16-KiB chunks that downloaded blocks pass through on their way to disk.
//
// Downloads leave through one seam, SetRemoteRangeReader, which the
// streaming transport sets when it starts; without it every download fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

#include "Tessaril/Lock.h"
#include "Tessaril/Storage/PartialFile.h"

namespace Tessaril {
namespace File {
struct FileHandle;
}
namespace Thread {
struct ThreadRecord;
}
namespace Storage {

class StorageTracker;

/// Reads [offset, offset + length) of the remote file `fileId` (of
/// `fileSize` bytes) into buffer; true when every byte came and was
/// verified. The transport picks the server, retries and deactivates
/// servers that fail.
typedef bool (*RemoteRangeReader)(int32_t fileId, int64_t fileSize, void* buffer, int64_t offset, uint32_t length);
/// Installs the transport's reader (null: none); returns the previous one.
RemoteRangeReader SetRemoteRangeReader(RemoteRangeReader reader);
/// Counts downloaded bytes for the transfer statistics (null: none).
typedef void (*TransferCounter)(int64_t bytes);
void SetTransferCounter(TransferCounter counter);

/// Downloads through the remote range reader.
class HttpSource : public StorageSource {
 public:
  HttpSource(int32_t fileId, int64_t fileSize) : fileId_(fileId), fileSize_(fileSize) {}
  bool Read(void* buffer, int64_t offset, int64_t length) override;
  bool SkipResidentHead(BlockRange&) override { return false; }
  bool MeasureMissingRun(BlockRange&) override { return false; }
  void AlignRange(BlockRange&) override {}
  int32_t GetFileId() const { return fileId_; }

 private:
  int32_t fileId_;
  int64_t fileSize_;
};

/// A second local source that never holds data in this build.
class CacheSource : public StorageSource {
 public:
  bool Read(void*, int64_t, int64_t) override { return false; }
  bool SkipResidentHead(BlockRange&) override { return false; }
  bool MeasureMissingRun(BlockRange&) override { return false; }
  void AlignRange(BlockRange&) override {}
};

/// Run handles pack a run of chunks: first chunk in bits 0-6, count in
/// bits 7-13; 0 is no run.
typedef uint32_t ChunkRun;

class ChunkArena {
 public:
  static constexpr uint32_t kChunkSize = 16384;
  static constexpr uint32_t kChunkCount = 128;
  static constexpr uint32_t kMaxRun = 127;

  ChunkArena();
  ~ChunkArena();
  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;

  /// The first run of exactly count free chunks; 0 when none or count > 127.
  ChunkRun AllocateExact(uint32_t count);
  /// The longest free run (the first of equal ones), stopping at one of count chunks; 0 when none is free.
  ChunkRun AllocateUpTo(uint32_t count);
  void Release(ChunkRun run);
  /// The first run of at most count free chunks from chunk `from`, not taken.
  ChunkRun FindFreeRun(uint32_t count, uint32_t from);
  uint8_t* ChunkAddress(ChunkRun run) const;
  static uint32_t First(ChunkRun run) { return run & 0x7F; }
  static uint32_t Count(ChunkRun run) { return (run >> 7) & 0x7F; }
  uint32_t ChunksInUse() const { return inUse_; }

 private:
  ChunkRun Search(uint32_t count, uint32_t from) const;
  void Take(ChunkRun run);

  Lock::Mutex mutex_;
  uint8_t* block_ = nullptr;
  uint8_t uses_[kChunkCount] = {};
  uint32_t highestEnd_ = 0, handedOut_ = 0, inUse_ = 0, longestRun_ = 0, mostInUse_ = 0;
};

/// Releases a run when it goes out of scope, unless dismissed.
class ScopedChunkRun {
 public:
  ScopedChunkRun(ChunkArena* arena, ChunkRun run) : arena_(arena), run_(run) {}
  ~ScopedChunkRun() {
    if (run_) arena_->Release(run_);
  }
  ScopedChunkRun(const ScopedChunkRun&) = delete;
  ScopedChunkRun& operator=(const ScopedChunkRun&) = delete;
  void Dismiss() { run_ = 0; }

 private:
  ChunkArena* arena_;
  ChunkRun run_;
};

/// A downloaded run waiting for the writer.
struct PendingWrite {
  void* request = nullptr;                         // completed through `complete`, may be null
  void (*complete)(void* request, bool failed) = nullptr;
  ChunkRun chunks = 0;
  int64_t offset = 0;
  int32_t length = 0;
};

/// The run of missing blocks a fetch works on; covers: it reaches the end
/// of the range asked for.
struct FetchWindow {
  BlockRange range;
  bool covers = false;
};

/// The next piece of a fetch: state 1 read locally, 2 download whole
/// blocks, 3 download a part of one block.
struct FetchChunk {
  int64_t offset = 0;
  int64_t length = 0;
  int32_t blockSize = 0;
  uint32_t state = 0;
};

class StorageUnit {
 public:
  explicit StorageUnit(StorageTracker* tracker);
  ~StorageUnit();
  StorageUnit(const StorageUnit&) = delete;
  StorageUnit& operator=(const StorageUnit&) = delete;

  /// Fills buffer with [offset, offset + *length); the length is shortened
  /// to the file's end. Fails at or past the end.
  [[nodiscard]] bool FetchData(int64_t offset, int64_t* length, void* buffer);
  /// One step of a prefetch: 0 resident to its end, 1 one window fetched and
  /// more remains, 2 failed (past the end, no local file, a failed download
  /// or write).
  int ProcessRequest(int64_t offset, int64_t length);
  /// Writes queued runs, at most about 1 MiB; true when the queue is empty.
  bool FlushPendingWrites();
  /// Queues a run for the tracker's writer (and wakes it).
  void QueueWrite(const PendingWrite& write);
  bool HasPendingWrites() const;

  bool MarkRemote(int64_t offset, int64_t length);
  bool IsRangeResident(int64_t offset, int64_t length) const;
  int64_t CountResidentBytes(int64_t offset, int64_t length) const;
  bool Matches(const char* name, int64_t size, int32_t id) const;
  bool WriteBlocks(const void* buffer, int64_t offset, uint32_t length);
  bool ReadLocal(void* buffer, int64_t offset, int64_t length);
  bool ReadRemote(void* buffer, int64_t offset, int64_t length);

  void SetRemoteSource(int32_t fileId, int64_t size);
  void ResetCacheSource();
  /// Replaces (and destroys) the local file; the unit takes its block size.
  void SetLocalFile(PartialFileBase* file);
  PartialFileBase* GetLocalFile() const { return local_; }
  StorageSource* GetRemoteSource() const { return remote_; }
  /// Replaces the remote source (tests: a fake).
  void SetRemote(StorageSource* source);
  void SetSize(int64_t size) { size_ = size; }
  int64_t GetSize() const { return size_; }
  int32_t GetBlockSize() const { return blockSize_; }

  void AddReference();
  /// The last release removes the unit from its tracker and destroys it.
  void Release();
  int32_t References() const { return references_; }

 private:
  friend class StorageTracker;
  bool ComputeFetchWindow(int64_t offset, int64_t length, FetchWindow* window);
  FetchChunk NextChunk(int64_t position, int64_t remaining, const FetchWindow& window) const;
  bool FetchRemoteAligned(uint8_t* destination, int64_t offset, int64_t length);
  bool FetchRemoteUnaligned(uint8_t* destination, int64_t offset, int64_t length);
  ChunkArena* Arena() const;

  int64_t size_ = 0;
  int32_t blockSize_ = kDefaultBlockSize;
  volatile int32_t references_ = 0;
  PartialFileBase* local_ = nullptr;
  StorageSource* cache_ = nullptr;
  StorageSource* remote_ = nullptr;
  std::deque<PendingWrite> pending_;
  StorageTracker* tracker_;
  mutable Lock::Mutex lock_;
};

/// A counted pointer to a unit.
class StorageUnitRef {
 public:
  StorageUnitRef() = default;
  explicit StorageUnitRef(StorageUnit* unit) { Assign(unit); }
  /// The unit of a streamed handle's record; empty when it has none.
  explicit StorageUnitRef(File::FileHandle* handle);
  StorageUnitRef(const StorageUnitRef& other) { Assign(other.unit_); }
  StorageUnitRef& operator=(const StorageUnitRef& other) {
    Assign(other.unit_);
    return *this;
  }
  ~StorageUnitRef() { Reset(); }
  void Assign(StorageUnit* unit);
  /// The tracker's unit for the path (the streaming catalog's id of it);
  /// false, and empty, when the path is not streamed.
  bool AssignPath(const char* path);
  /// Takes over a reference the caller already holds.
  void Adopt(StorageUnit* unit);
  void Reset();
  StorageUnit* Get() const { return unit_; }
  StorageUnit* operator->() const { return unit_; }
  explicit operator bool() const { return unit_ != nullptr; }

 private:
  StorageUnit* unit_ = nullptr;
};

class StorageTracker {
 public:
  StorageTracker();
  virtual ~StorageTracker();
  StorageTracker(const StorageTracker&) = delete;
  StorageTracker& operator=(const StorageTracker&) = delete;

  /// The unit for the id, created when missing, with one reference taken
  /// for the caller under the tracker's lock (so a lookup never revives a
  /// unit whose last reference is going).
  StorageUnit* AcquireUnit(int32_t fileId);
  /// The unit for the id with a reference for the caller, or null.
  StorageUnit* FindUnit(int32_t fileId);
  /// Writes the pending runs of the units, in id order, until none has any
  /// or the tracker stops (what the writer does when woken).
  void FlushAllPending();
  /// Starts the writer thread of queued runs (nothing in the installer
  /// queues any: downloads are written on the thread that fetched them).
  bool StartWriter();
  void WakeWriter();
  /// Stops the writer, waiting for it, and forgets the partial counts of
  /// closed files.
  void Stop();
  ChunkArena& GetArena() { return arena_; }
  size_t UnitCount();

 private:
  friend class StorageUnit;
  /// Drops one reference; at 0 the unit leaves the map and is destroyed.
  void ReleaseUnit(StorageUnit* unit);

  static int32_t WriterThreadMain(void* tracker);

  std::atomic<bool> stop_{false};
  std::map<int32_t, StorageUnit*> units_;
  Lock::Event event_;
  Lock::Mutex mutex_;
  Thread::ThreadRecord* writer_ = nullptr;
  ChunkArena arena_;
};

}  // namespace Storage
}  // namespace Tessaril
