// Residency of archive data on the streaming storage: whether the bytes a
// file of an archive needs are held locally by the storage unit under the
// archive, for a whole file, a block of an archive, a range of an open file
// and a patched file's whole chain of older versions; and fetching such a
// chain level by level through the queue.
//
// With streaming switched off every answer is "local", as it is for data
// whose storage is not streamed. A range is local only when the unit holds
// its stored bytes and, in archives that keep chunk MD5s, the MD5s of the
// chunks they touch (a read verifies them). Nothing here downloads: a
// question whose answer needs bytes that are not held answers "not local".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Tessaril/Kavex/ZFileFormat.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/Streaming/Queue.h"

class HZFile;
class ZFileArchiveObject;

namespace Tessaril {
namespace Storage {
class StorageUnit;
}

namespace Streaming {

/// True when streaming is off, there is no unit, the length is 0 or the
/// unit holds the range.
[[nodiscard]] bool IsUnitRangeResident(Storage::StorageUnit* unit, int64_t offset, int64_t length);

/// One level of a patch chain: a file entry found in the archive set, with
/// the archive object that holds it (counted).
struct PatchLevel {
  std::shared_ptr<ZFileArchiveObject> archive;  // holds the tables and the storage
  HZArchive found;                              // the handle searched when it answered
  ZFileBlockRecord entry{};
  int32_t blockIndex = -1;
  std::string name;
  uint8_t digest[16] = {};  // the content the level was found by; zero: by name

  [[nodiscard]] bool IsPatched() const { return (entry.flags & ZFILE_FLAG_PATCH) != 0; }
  /// Looks the name up in every open archive; false when none holds it in
  /// its tables.
  [[nodiscard]] bool Open(const char* fileName);
  /// 1 moved to the older version the patch applies to, 2 no such version
  /// (or its digests cannot be read), 0 not patched. Reads the patch's
  /// digests, so the level must be resident.
  [[nodiscard]] int Next();
  /// The level's stored bytes from `from` on (and their chunk MD5s).
  [[nodiscard]] bool IsResident(int64_t from) const;
  /// The level's streamed unit (null when its storage is not streamed) and
  /// the unit's range of the level's stored bytes and MD5s.
  [[nodiscard]] Storage::StorageUnit* GetUnitRange(int64_t* offset, int64_t* length) const;
};

/// 1 when the file and, for a patched file, every older version its chain
/// needs are resident from `offset` (the first level; older versions whole),
/// 0 when one is not (or a patched level has no older version), -1 when no
/// open archive holds the name.
[[nodiscard]] int32_t IsDeltaFileResident(const char* name, int64_t offset);
/// True when streaming is off, else IsDeltaFileResident from 0 is 1.
[[nodiscard]] bool IsStreamFileResident(const char* name);
/// Whether the stored bytes of the block (a view answers through the
/// archive it views) are resident; an index without a record is not.
[[nodiscard]] bool IsArchiveRangeResident(HZArchive archive, int32_t blockIndex);
/// Whether an open file is resident: a patched file (unless `ignorePatch`)
/// through its chain from its position, else its stored bytes.
[[nodiscard]] bool IsOpenFileRangeResident(HZFile* file, bool ignorePatch);
/// Whether [offset, offset + length) of an open file reads from local bytes
/// alone; a null file is local.
[[nodiscard]] bool IsLogicalRangeLocal(HZFile* file, int64_t offset, int64_t length);

/// Answers a locality question about one file from what its source tells.
class LocalityHelper {
 public:
  /// What the helper asks about the file.
  class Source {
   public:
    virtual ~Source() = default;
    /// The stored range [*offset, *offset + *length) of the file data that
    /// the logical range needs (through the file's sector table); false when
    /// it cannot be mapped from local bytes.
    [[nodiscard]] virtual bool MapToStored(int64_t* offset, int64_t* length) = 0;
    virtual const char* GetName() = 0;
    virtual HZFile* GetFile() = 0;
    /// The file's entry (position archive-relative).
    virtual const ZFileBlockRecord& GetEntry() = 0;
    /// The archive whose storage holds the file (a view's parent); null for
    /// a file outside any archive.
    virtual ZFileArchiveObject* GetArchive() = 0;
    /// The streamed unit of the archive's storage, or of the file itself
    /// when it is a disk file; null when not streamed.
    virtual Storage::StorageUnit* GetArchiveStorage() = 0;
    virtual Storage::StorageUnit* GetFileStorage() = 0;
  };

  /// The source of an open file.
  class HZFileSource : public Source {
   public:
    explicit HZFileSource(HZFile* file);
    ~HZFileSource() override;
    bool MapToStored(int64_t* offset, int64_t* length) override;
    const char* GetName() override;
    HZFile* GetFile() override { return file_; }
    const ZFileBlockRecord& GetEntry() override;
    ZFileArchiveObject* GetArchive() override { return archive_; }
    Storage::StorageUnit* GetArchiveStorage() override;
    Storage::StorageUnit* GetFileStorage() override;

   private:
    HZFile* file_;
    ZFileArchiveObject* archive_ = nullptr;  // counted
    ZFileBlockRecord empty_{};
  };

  explicit LocalityHelper(Source* source) : source_(source) {}
  virtual ~LocalityHelper() = default;
  virtual bool CheckDelta();
  virtual bool CheckWholeFile();
  /// An uncompressed range: stored bytes are the logical ones.
  virtual bool CheckPlainRange(int64_t offset, int64_t length);
  virtual bool Fail() { return false; }
  /// A compressed range, mapped through the sector table.
  virtual bool CheckCompressedRange(int64_t offset, int64_t length);
  virtual bool Run(int64_t offset, int64_t length);

 protected:
  /// The stored range [offset, offset + length) of the file in its archive
  /// storage, with its chunk MD5s; a disk file's own bytes otherwise.
  bool StoredRangeResident(int64_t offset, int64_t length);
  Source* source_;
};

/// Fetches a patched file's chain: each level's stored bytes are fetched
/// through the queue; once one is resident the next older version is
/// looked up and fetched in turn. The outer callback (counted) runs when the
/// chain is complete or a level failed, with success telling which.
class DeltaCompletionCallback : public CompletionCallback {
 public:
  DeltaCompletionCallback(PatchLevel level, CompletionCallback* outer, int32_t priority);
  ~DeltaCompletionCallback() override;
  void Run() override;

  /// Goes down the chain from `level`: resident levels are passed, the first
  /// one that is not is submitted with a callback that goes on from it.
  static void Continue(PatchLevel level, CompletionCallback* outer, int32_t priority);

 private:
  PatchLevel level_;
  CompletionCallback* outer_;  // counted; may be null
  int32_t priority_;
};

/// Queues the fetch of the file's whole chain; false (the callback failed)
/// when no archive holds the name or there is no queue.
[[nodiscard]] bool FetchDeltaFileAsync(const char* name, CompletionCallback* callback, int32_t priority);
/// The same, blocking: true when the whole chain is resident at the end.
[[nodiscard]] bool FetchDeltaFile(const char* name, int32_t priority);

}  // namespace Streaming
}  // namespace Tessaril
