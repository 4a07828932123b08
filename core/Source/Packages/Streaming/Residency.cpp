// Residency of archive data on the streaming storage (see
// Tessaril/Streaming/Residency.h).
#include "Tessaril/Streaming/Residency.h"

#include <algorithm>
#include <cstring>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Storage/FileStackStreaming.h"
#include "Tessaril/Storage/StorageUnit.h"
#include "Tessaril/Streaming/StreamingStorage.h"
#include "ZFileArchiveObject.h"
#include "ZFileDeltaLayer.h"
#include "ZFileSpace.h"

namespace Tessaril {
namespace Streaming {
namespace {

using Storage::StorageUnit;

// Chains are short; a bound keeps a damaged set of archives whose digests
// point round in a circle from walking for ever.
constexpr int kMaxPatchLevels = 64;
// Bytes of a patch that hold its "MD5_" chunk.
constexpr uint32_t kPatchHeadBytes = 1024;

// Takes over a reference the caller already owns and adds none. The deleter checks for null
// because a shared_ptr built from a null pointer with a deleter still calls it.
std::shared_ptr<ZFileArchiveObject> Hold(ZFileArchiveObject* archive) {
  return std::shared_ptr<ZFileArchiveObject>(archive, [](ZFileArchiveObject* a) {
    if (a) (void)a->Release();
  });
}

// An all-zero digest means that none is set.
bool HasDigest(const uint8_t digest[16]) {
  for (int i = 0; i < 16; ++i) {
    if (digest[i]) return true;
  }
  return false;
}

// The archive whose storage holds a file of `archive`: a view's parent, and
// its parent, up to an archive that is not a view. Counted; null when a
// parent is gone.
ZFileArchiveObject* StorageArchive(ZFileArchiveObject* archive) {
  if (!archive) return nullptr;
  // The walk owns one reference at a time, starting with its own, so the caller's reference is
  // left alone.
  archive->AddRef();
  for (int hop = 0; archive->IsView() && hop < 16; ++hop) {
    // The parent is fetched before the view is released, because its handle is read from the view.
    ZFileArchive* parent = GetArchivePtr(archive->parent, true);
    (void)archive->Release();
    if (!parent) return nullptr;
    archive = ZFileArchiveObjectOf(parent);
  }
  // Still a view after 16 hops: the parents may form a circle, so the walk gives up.
  if (archive->IsView()) {
    (void)archive->Release();
    return nullptr;
  }
  return archive;
}

StorageUnit* StreamedUnit(File::FileHandle* handle) {
  // A unit counts as streamed only when it has a local file that records which bytes are present.
  StorageUnit* unit = FileStack_Streaming::UnitOf(handle);
  return unit && unit->GetLocalFile() ? unit : nullptr;
}

// The streamed unit under an archive's storage, and where the archive-relative
// `position` lies in it; null when the storage is not streamed.
StorageUnit* UnitPosition(const ZFileArchiveObject* archive, uint64_t position, int64_t* at) {
  HZFile* storage = archive ? archive->storage : nullptr;
  StorageUnit* unit = storage ? StreamedUnit(HZFile::GetArchiveFileHandle(storage)) : nullptr;
  if (!unit || !ZFileStoragePosition(archive, position, at)) return nullptr;
  // The disk file's positions are the storage's plus its base offset.
  if (ZFileHasBaseOffsetLayer(storage)) *at += storage->unit->baseOffset;
  return unit;
}

// Whether the stored bytes [from, to) of a file whose S stored bytes start at
// the archive-relative `position` are resident with the MD5s of the chunks
// they touch (16 bytes per chunk of C, behind the S bytes).
bool StoredBytesResident(const ZFileArchiveObject* archive, uint64_t position, int64_t storedSize, int64_t from,
                         int64_t to) {
  // An empty range touches no bytes and no chunk, and the chunk sums below need at least one byte.
  if (to <= from) return true;
  int64_t at = 0;
  StorageUnit* unit = UnitPosition(archive, position, &at);
  if (!unit) return true;  // not streamed: on disc
  if (!IsUnitRangeResident(unit, at + from, to - from)) return false;
  const int64_t chunk = archive->header.md5ChunkSize;
  if (chunk <= 0) return true;
  // With chunks of 16384, the bytes 20000 to 40000 touch chunks 1 and 2, so 32 bytes of MD5s are
  // checked, 16 bytes into the list.
  const int64_t first = from / chunk, last = (to - 1) / chunk;
  return IsUnitRangeResident(unit, at + storedSize + ZFILE_CHUNK_MD5_SIZE * first,
                             ZFILE_CHUNK_MD5_SIZE * (last - first + 1));
}

// Sizes above the signed range are capped, since a plain cast would make them negative.
int64_t StoredSizeOf(const ZFileBlockRecord& entry) {
  return entry.storedSize > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(entry.storedSize);
}

}  // namespace

bool IsUnitRangeResident(StorageUnit* unit, int64_t offset, int64_t length) {
  // No unit means the data is not streamed, so it counts as present.
  if (!IsStreamingActive() || !unit || length == 0) return true;
  return unit->IsRangeResident(offset, length);
}

// ---- patch chains ----------------------------------------------------------

bool PatchLevel::Open(const char* fileName) {
  // Starts at the version a plain lookup by name finds. Apart from found, which the lookup writes
  // itself, the members change only on success.
  if (!fileName) return false;
  ZFileArchiveObject* answering = nullptr;
  int32_t index = -1;
  ZFileBlockRecord record{};
  const int code = GetFileBlockEntry(fileName, nullptr, HZArchive(), 0, &found, &answering, &index, nullptr, -1,
                                     &record);
  // The lookup's reference is wrapped before the first return, so that a failure releases it as
  // well.
  std::shared_ptr<ZFileArchiveObject> held = Hold(answering);
  if (code != ZFILE_LOOKUP_IN_TABLES || !answering) return false;
  // The answering archive may be a view; positions are only meaningful in the archive that really
  // holds the bytes.
  archive = Hold(StorageArchive(answering));
  if (!archive) return false;
  entry = record;
  blockIndex = index;
  name = fileName;
  // The first level was chosen by name alone, so Next opens it without a digest.
  std::memset(digest, 0, sizeof digest);
  return true;
}

// Moves to the version this patch applies to. Returns 0 when the level is not a patch and the
// chain ends, 1 when it moved, and 2 when the source cannot be found or read. It reads the patch's
// own bytes, so callers first make sure the level is resident. On failure the level stays as it
// was.
int PatchLevel::Next() {
  if (!IsPatched()) return 0;
  // The patch's "MD5_" chunk names the content it applies to.
  HZFile* file = nullptr;
  // A copy, because the open call can write to the hint.
  int32_t hint = blockIndex;
  if (ZFileOpenFileEx(found, name.c_str(), HasDigest(digest) ? digest : nullptr, ZFILE_OPEN_RAW_DELTA, &file,
                      &hint, -1) == 0 ||
      !file) {
    return 2;
  }
  // The raw open gives the patch itself and not the file it builds, and its head is enough to find
  // the digests.
  uint8_t head[kPatchHeadBytes];
  uint32_t got = 0;
  uint8_t source[16], target[16];
  const bool read = HZFile::Read(file, head, 0, sizeof head, &got) && ZFileReadPatchDigests(head, got, source, target);
  (void)HZFile::Release(file);
  if (!read) return 2;
  ZFileArchiveObject* answering = nullptr;
  int32_t index = -1;
  ZFileBlockRecord record{};
  HZArchive older;
  // The search starts behind the archive of this level and asks for the exact source digest, so a
  // different version of the same name is not taken for the source.
  const int code = GetFileBlockEntry(name.c_str(), source, found, ZFILE_LOOKUP_AFTER_ARCHIVE, &older, &answering,
                                     &index, nullptr, -1, &record);
  std::shared_ptr<ZFileArchiveObject> held = Hold(answering);
  if (code != ZFILE_LOOKUP_IN_TABLES || !answering) return 2;
  std::shared_ptr<ZFileArchiveObject> next = Hold(StorageArchive(answering));
  if (!next) return 2;
  // All members move together, so that found, digest and blockIndex describe the same level when
  // Next opens it again.
  archive = next;
  found = older;
  entry = record;
  blockIndex = index;
  std::memcpy(digest, source, sizeof digest);
  return 1;
}

// Gives the stored bytes and the chunk MD5s behind them as one range of the unit, so a single
// fetch brings both. Null, with the outputs untouched, when the level is not streamed.
StorageUnit* PatchLevel::GetUnitRange(int64_t* offset, int64_t* length) const {
  int64_t at = 0;
  StorageUnit* unit = archive ? UnitPosition(archive.get(), entry.position, &at) : nullptr;
  if (!unit) return nullptr;
  *offset = at;
  *length = AddChunkMD5Space(int32_t(archive->header.md5ChunkSize), StoredSizeOf(entry));
  return unit;
}

// The start is held between 0 and the stored size; a start at or past the end leaves an empty
// range, which counts as resident.
bool PatchLevel::IsResident(int64_t from) const {
  if (!archive) return false;
  const int64_t stored = StoredSizeOf(entry);
  return StoredBytesResident(archive.get(), entry.position, stored, std::min(std::max<int64_t>(from, 0), stored),
                             stored);
}

// Returns 1 when the file and every older version it builds on are resident, 0 when something is
// missing, and -1 when the name is not found.
int32_t IsDeltaFileResident(const char* name, int64_t offset) {
  PatchLevel level;
  if (!level.Open(name)) return -1;
  // The offset only narrows the check of the newest level.
  int64_t from = offset;
  for (int depth = 0; depth < kMaxPatchLevels; ++depth) {
    if (!level.IsResident(from)) return 0;
    // An older version builds the whole file: it is needed whole.
    from = 0;
    const int next = level.Next();
    if (next == 0) return 1;
    if (next != 1) return 0;  // a patch without its source cannot be read locally
  }
  // The chain did not end within the bound, so it cannot be called complete.
  return 0;
}

// Compares with 1 because -1, for an unknown name, would otherwise pass as true.
bool IsStreamFileResident(const char* name) { return !IsStreamingActive() || IsDeltaFileResident(name, 0) == 1; }

bool IsArchiveRangeResident(HZArchive handle, int32_t blockIndex) {
  if (!IsStreamingActive()) return true;
  ZFileArchive* given = GetArchivePtr(handle, true);
  if (!given) return false;
  // The given archive is released only after StorageArchive has taken its own reference, which may
  // be to the same object.
  ZFileArchiveObject* archive = StorageArchive(ZFileArchiveObjectOf(given));
  (void)given->Release();
  std::shared_ptr<ZFileArchiveObject> held = Hold(archive);
  if (!archive || blockIndex < 0) return false;
  ZFileBlockRecord record{};
  {
    // The lock covers the tables while the record is copied; the residency check then works on the
    // copy without it.
    Lock::ScopedMutex lock(&archive->archiveLock);
    if (!InitializeTables(archive)) return false;
    // An archive with this table keeps its records there, and otherwise in the block list. Both
    // ways refuse an index past the end.
    if (archive->bet) {
      if (!archive->bet->GetRecord(uint32_t(blockIndex), &record)) return false;
    } else {
      if (size_t(blockIndex) >= archive->blocks.size()) return false;
      record = archive->blocks[size_t(blockIndex)];
    }
  }
  const int64_t stored = StoredSizeOf(record);
  return StoredBytesResident(archive, record.position, stored, 0, stored);
}

// A patched file is checked along its whole chain, starting at the current read position in the
// newest level. Other files, and patches when ignorePatch is set, are checked in full whatever the
// position.
bool IsOpenFileRangeResident(HZFile* file, bool ignorePatch) {
  if (!IsStreamingActive() || !file || !file->unit) return true;
  if ((HZFile::GetFileFlags(file) & ZFILE_FLAG_PATCH) && !ignorePatch)
    return IsDeltaFileResident(HZFile::GetName(file), HZFile::GetPosition(file)) == 1;
  LocalityHelper::HZFileSource source(file);
  LocalityHelper helper(&source);
  return helper.CheckWholeFile();
}

// ---- locality of a logical range --------------------------------------------

LocalityHelper::HZFileSource::HZFileSource(HZFile* file) : file_(file) {
  IOUnit* unit = file ? file->unit : nullptr;
  // A counted reference that the destructor gives back, so the archive outlives the checks.
  if (unit && unit->archive) archive_ = StorageArchive(ZFileArchiveObjectOf(unit->archive));
  // A file of a folder archive is a disk file of its own.
  if (archive_ && !archive_->storage) {
    (void)archive_->Release();
    archive_ = nullptr;
  }
}

LocalityHelper::HZFileSource::~HZFileSource() {
  if (archive_) (void)archive_->Release();
}

// Turns a range of the unpacked file into a range of its stored bytes, in place. False means that
// the place cannot be told from local data, and callers treat this as not resident.
bool LocalityHelper::HZFileSource::MapToStored(int64_t* offset, int64_t* length) {
  const ZFileBlockRecord& entry = GetEntry();
  const int64_t stored = StoredSizeOf(entry);
  if (entry.flags & ZFILE_FLAG_SINGLE_UNIT) {
    // One compressed unit: any byte needs all of it.
    *offset = 0;
    *length = stored;
    return true;
  }
  // The sector table lies at the start of the stored bytes; reading it
  // must not download it.
  const int64_t sectorSize = archive_ ? int64_t(archive_->sectorSize) : 0;
  if (sectorSize <= 0) return false;
  // A file of 10000 bytes in sectors of 4096 has 3 sectors, so 20 bytes of table are checked, or
  // fewer if the file stores less.
  const int64_t sectors = int64_t((entry.fileSize + uint64_t(sectorSize) - 1) / uint64_t(sectorSize));
  const int64_t tableBytes = std::min<int64_t>(stored, (sectors + 2) * 4);
  if (!StoredBytesResident(archive_, entry.position, stored, 0, tableBytes)) return false;
  int64_t at = *offset;
  // The span call takes a 32-bit length, so a longer one is capped instead of wrapping.
  uint32_t span = uint32_t(std::min<int64_t>(*length, UINT32_MAX));
  if (!HZFile::GetPhysicalSpan(file_, &at, &span, false)) return false;
  *offset = at;
  *length = span;
  return true;
}

const char* LocalityHelper::HZFileSource::GetName() { return HZFile::GetName(file_); }

// A file without a unit gets an empty record, so callers need no null check.
const ZFileBlockRecord& LocalityHelper::HZFileSource::GetEntry() {
  return file_ && file_->unit ? file_->unit->entry : empty_;
}

StorageUnit* LocalityHelper::HZFileSource::GetArchiveStorage() {
  return archive_ && archive_->storage ? StreamedUnit(HZFile::GetArchiveFileHandle(archive_->storage)) : nullptr;
}

StorageUnit* LocalityHelper::HZFileSource::GetFileStorage() {
  return StreamedUnit(HZFile::GetFileHandle(file_));
}

bool LocalityHelper::CheckDelta() { return IsDeltaFileResident(source_->GetName(), 0) == 1; }

// In an archive the range is cut to the stored bytes and their chunk MD5s are checked too. A file
// outside one is checked at its own positions, without MD5s.
bool LocalityHelper::StoredRangeResident(int64_t offset, int64_t length) {
  const ZFileBlockRecord& entry = source_->GetEntry();
  if (ZFileArchiveObject* archive = source_->GetArchive()) {
    const int64_t stored = StoredSizeOf(entry);
    return StoredBytesResident(archive, entry.position, stored, std::max<int64_t>(offset, 0),
                               std::min(offset + length, stored));
  }
  return IsUnitRangeResident(source_->GetFileStorage(), offset, length);
}

bool LocalityHelper::CheckWholeFile() {
  const ZFileBlockRecord& entry = source_->GetEntry();
  // Stored bytes are what lies in an archive; a file of its own is as long as its logical size.
  return StoredRangeResident(0, source_->GetArchive() ? StoredSizeOf(entry) : int64_t(entry.fileSize));
}

bool LocalityHelper::CheckPlainRange(int64_t offset, int64_t length) { return StoredRangeResident(offset, length); }

bool LocalityHelper::CheckCompressedRange(int64_t offset, int64_t length) {
  if (!source_->MapToStored(&offset, &length)) return Fail();
  return StoredRangeResident(offset, length);
}

// Picks the cheapest check that fits the range. Patches come first, because their bytes come out
// of the whole chain and no single range of the entry answers for them.
bool LocalityHelper::Run(int64_t offset, int64_t length) {
  const ZFileBlockRecord& entry = source_->GetEntry();
  if (entry.flags & ZFILE_FLAG_PATCH) return CheckDelta();
  const int64_t size = entry.fileSize > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(entry.fileSize);
  if (offset < 0 || length < 0) return Fail();
  if (offset >= size || length == 0) return true;
  // With a size of 1000, offset 900 and length 500 leave 100 bytes to check.
  length = std::min(length, size - offset);
  // The whole file needs all its stored bytes, so the sector table need not be read to place them.
  if (offset == 0 && length == size) return CheckWholeFile();
  if (source_->GetArchive() && (entry.flags & ZFILE_FLAG_COMPRESS_MASK)) return CheckCompressedRange(offset, length);
  return CheckPlainRange(offset, length);
}

bool IsLogicalRangeLocal(HZFile* file, int64_t offset, int64_t length) {
  if (!IsStreamingActive() || !file || !file->unit) return true;
  LocalityHelper::HZFileSource source(file);
  LocalityHelper helper(&source);
  return helper.Run(offset, length);
}

// ---- fetching a chain ----------------------------------------------------------

DeltaCompletionCallback::DeltaCompletionCallback(PatchLevel level, CompletionCallback* outer, int32_t priority)
    : level_(std::move(level)), outer_(outer), priority_(priority) {
  // Each stage holds its own reference to the outer callback, so that one is released for good
  // only after the last stage of the chain.
  if (outer_) outer_->AddRef();
}

DeltaCompletionCallback::~DeltaCompletionCallback() {
  if (outer_) outer_->Release();
}

// Runs when the fetch of one level has ended. With that level local its patch head can be read,
// which names the next level; a failure goes to the outer callback and ends the chain.
void DeltaCompletionCallback::Run() {
  if (!success) {
    if (outer_) outer_->success = false;
    return;
  }
  const int next = level_.Next();
  if (next == 0) return;  // the chain is complete
  if (next != 1) {
    if (outer_) outer_->success = false;
    return;
  }
  Continue(level_, outer_, priority_);
}

// Walks past levels that are already local and starts a fetch for the first one that is not. Only
// one level is in flight at a time, since the next is known only from this one's bytes.
void DeltaCompletionCallback::Continue(PatchLevel level, CompletionCallback* outer, int32_t priority) {
  for (int depth = 0; depth < kMaxPatchLevels; ++depth) {
    if (!level.IsResident(0)) {
      int64_t offset = 0, length = 0;
      // There is a unit here, because a level that is not streamed counts as resident.
      StorageUnit* unit = level.GetUnitRange(&offset, &length);
      auto* record = new UnitStorageRecord(unit);
      // A refused submission runs the callback at once with success false,
      // which reaches the outer callback.
      (void)FetchRangeAsync(record, new DeltaCompletionCallback(level, outer, priority), offset, length, priority);
      // The request holds its own reference, so this one can go as soon as the fetch is submitted.
      record->Release();
      // The walk goes on in Run once this level has arrived.
      return;
    }
    const int next = level.Next();
    if (next == 0) return;
    if (next != 1) break;
  }
  // Reached when a source is missing or the chain exceeds the bound; the outer callback then hears
  // of a failure.
  if (outer) outer->success = false;
}

bool FetchDeltaFileAsync(const char* name, CompletionCallback* callback, int32_t priority) {
  // Kept through the call, since the chain may already be complete and drop its own references
  // before this returns.
  if (callback) callback->AddRef();
  PatchLevel level;
  // True means that the chain was started, not that it is resident; the callback tells how it
  // ended.
  const bool result = GetQueue() && level.Open(name);
  if (result) DeltaCompletionCallback::Continue(level, callback, priority);
  if (callback) {
    if (!result) callback->success = false;
    callback->Release();
  }
  return result;
}

// The blocking form: each missing level is fetched and waited for before Next reads its head. It
// stops with false at the first level that fails.
bool FetchDeltaFile(const char* name, int32_t priority) {
  PatchLevel level;
  if (!level.Open(name)) return false;
  for (int depth = 0; depth < kMaxPatchLevels; ++depth) {
    if (!level.IsResident(0)) {
      int64_t offset = 0, length = 0;
      StorageUnit* unit = level.GetUnitRange(&offset, &length);
      auto* record = new UnitStorageRecord(unit);
      const bool fetched = FetchRange(nullptr, record, offset, length, priority);
      record->Release();
      if (!fetched) return false;
    }
    const int next = level.Next();
    if (next == 0) return true;
    if (next != 1) return false;
  }
  return false;
}

}  // namespace Streaming
}  // namespace Tessaril
