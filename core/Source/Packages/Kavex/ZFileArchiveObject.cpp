// The archive object: construction with the defaults of an open archive,
// teardown of its storage, the reset tables, the content index, storage reads
// relative to the header, and the hooks through which the I/O layers reach
// the object.
#include <cstring>

#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "ZFileArchiveObject.h"

namespace {

// Copies the flags out under the archive lock, so the I/O layers see a whole value even while a
// setter holding that lock changes them.
uint32_t HookChecksumFlags(ZFileArchive* archive) {
  ZFileArchiveObject* object = ZFileArchiveObjectOf(archive);
  Tessaril::Lock::ScopedMutex lock(&object->archiveLock);
  return object->checksumFlags;
}

bool HookStoreBlockEntry(ZFileArchive* archive, int32_t blockIndex, const ZFileBlockRecord& entry) {
  ZFileArchiveObject* object = ZFileArchiveObjectOf(archive);
  Tessaril::Lock::ScopedMutex lock(&object->archiveLock);
  // Index 5 with five records is refused, and so is every index while `blocks` is empty because
  // the BET stands in.
  if (blockIndex < 0 || static_cast<size_t>(blockIndex) >= object->blocks.size()) return false;
  object->blocks[blockIndex] = entry;
  return true;
}

// Takes the archive lock first because PrepareForWrite expects its caller to hold it.
bool HookBeginModification(ZFileArchive* archive) {
  ZFileArchiveObject* object = ZFileArchiveObjectOf(archive);
  Tessaril::Lock::ScopedMutex lock(&object->archiveLock);
  return object->PrepareForWrite();
}

// Takes no lock because the opener sets `storage` once. The pointer is borrowed: no reference is
// added for the caller.
HZFile* HookStorage(ZFileArchive* archive) { return ZFileArchiveObjectOf(archive)->storage; }

void InstallIOHooks() {
  static std::atomic<bool> installed{false};
  // exchange returns the previous value, so just the first archive object constructed goes on to
  // install the hooks.
  if (installed.exchange(true)) return;
  const ZFileArchiveIOHooks hooks = {HookChecksumFlags, HookStoreBlockEntry, HookBeginModification, HookStorage};
  ZFileSetArchiveIOHooks(&hooks);
}

// True when the storage's stack adds its base offset to every position.
}  // namespace

// The unknown append position makes the space allocator refuse until ComputeAppendPosition runs,
// and NotLoaded makes the next InitializeTables read. `compressionTypes` starts as one element
// holding the default code.
ZFileArchiveObject::ZFileArchiveObject(uint32_t archivePriority)
    : ZFileArchive(archivePriority),
      storage(nullptr),
      headerPosition(0),
      archiveEnd(0),
      userDataPosition(0),
      userDataSize(0),
      openFlags(0),
      sectorSize(ZFILE_DEFAULT_SECTOR_SIZE),
      header(),
      createReserved(0),
      compressedTables(0),
      forceVersion3(0),
      requestedMD5ChunkSize(0),
      attributeFlags(0),
      contentIndexBuilt(false),
      tableState(ZFileTableState::NotLoaded),
      locale(0),
      platform(0),
      checksumFlags(ZFILE_CHECKSUM_DEFAULT),
      compressionTypes(1, ZFILE_DEFAULT_COMPRESSION),
      knownNamesAcquired(0),
      knownNamesComplete(false),
      appendPosition(ZFILE_APPEND_POSITION_UNKNOWN),
      reservedSpace(0) {
  basePath[0] = '\0';
  InstallIOHooks();
}

ZFileArchiveObject::~ZFileArchiveObject() = default;

void ZFileArchiveObject::Destroy() {
  // A folder archive has no storage to release.
  if (storage) {
    (void)HZFile::Release(storage);  // a read storage has nothing to lose at close
    storage = nullptr;
  }
  // The backup undoes an unfinished write-back: it goes only once the
  // write-back has written everything (a discarded archive has no callback).
  if (closeCallback && writeBackSucceeded && !writeCacheBackupPath.empty())
    (void)Tessaril::File::Delete(writeCacheBackupPath.c_str());
  // Dropped only after the deletion above, so an open in this process cannot take up a backup
  // about to vanish. A backup kept after a failed write-back becomes available to the next open
  // here.
  if (!writeCacheBackupPath.empty()) ZFileReleaseBackupInUse(writeCacheBackupPath);
  // Last: whatever the write-back left is final now.
  if (writeBackLock) Tessaril::File::ReleaseLock(writeBackLock.get());
  writeBackLock.reset();
  // Must stay last: the base class ends the object's life, so no member may be touched after it.
  ZFileArchive::Destroy();
}

// A count of 0 becomes 1, so the table is never left empty. With both extended tables gone,
// lookups fall to the classic table, where empty entries make them return -1.
void ZFileArchiveObject::ResetTables(uint32_t hashCount) {
  bet.reset();
  het.reset();
  blocks.clear();
  hashTable.assign(hashCount ? hashCount : 1, ZFileHashEntry{ZFILE_HASH_ENTRY_EMPTY, ZFILE_HASH_ENTRY_EMPTY, 0xFFFF,
                                                              0xFF, 0, ZFILE_HASH_ENTRY_EMPTY});
  // The indexes stored here refer to the records just dropped, so map and flag are reset together.
  contentIndex.clear();
  contentIndexBuilt = false;
}

void ZFileArchiveObject::BuildContentIndex() {
  if (contentIndexBuilt) return;
  contentIndex.clear();
  static const uint8_t kNoDigest[ZFILE_MD5_SIZE] = {};
  auto add = [this](const ZFileBlockRecord& record, uint32_t index) {
    // Files without a recorded MD5 would otherwise all share one key and look like the same
    // content.
    if (!(record.flags & ZFILE_FLAG_EXISTS) || std::memcmp(record.md5, kNoDigest, ZFILE_MD5_SIZE) == 0) return;
    Digest digest;
    std::memcpy(digest.data(), record.md5, ZFILE_MD5_SIZE);
    // emplace keeps the first entry for a digest: if blocks 4 and 9 hold equal contents, the index
    // answers 4.
    contentIndex.emplace(digest, index);
  };
  // Indexes come from whichever table holds the records, so they match what ZFileFindBlockIndex
  // returns.
  if (bet) {
    for (uint32_t i = 0; i < bet->FileCount(); ++i) {
      ZFileBlockRecord record;
      if (bet->GetRecord(i, &record)) add(record, i);
    }
  } else {
    for (uint32_t i = 0; i < blocks.size(); ++i) add(blocks[i], i);
  }
  contentIndexBuilt = true;
}

int32_t ZFileFindBlockIndex(const ZFileArchiveObject* tables, const char* name) {
  // HET and BET are used only as a pair, and this path skips hashing the name for the classic
  // table.
  if (tables->het && tables->bet) return tables->het->FindName(name, *tables->bet);
  if (tables->hashTable.empty()) return -1;
  return ZFileFindBlockIndex(tables, name, ZFileHashNameForTable(name));
}

int32_t ZFileFindBlockIndex(const ZFileArchiveObject* tables, const char* name, const ZFileNameHash& hash) {
  if (tables->het && tables->bet) return tables->het->FindName(name, *tables->bet);
  const uint32_t count = static_cast<uint32_t>(tables->hashTable.size());
  if (count == 0) return -1;
  const int32_t slot =
      ZFileFindHashEntryHashed(hash, tables->hashTable.data(), count, tables->locale, tables->platform, true);
  if (slot < 0) return -1;
  const uint32_t index = tables->hashTable[static_cast<uint32_t>(slot)].blockIndex;
  // The bound also rejects markers and damaged entries: block index 7 with five records gives -1.
  return index < tables->blocks.size() ? static_cast<int32_t>(index) : -1;
}

bool ZFileFindBlockRecord(const ZFileArchiveObject* tables, const char* name, ZFileBlockRecord* record) {
  const int32_t index = ZFileFindBlockIndex(tables, name);
  if (index < 0) return false;
  // The index came from the BET here, so it must be resolved there and not in `blocks`.
  if (tables->het && tables->bet) return tables->bet->GetRecord(static_cast<uint32_t>(index), record);
  *record = tables->blocks[static_cast<uint32_t>(index)];
  return true;
}

bool ZFileStoragePosition(const ZFileArchiveObject* archive, uint64_t position, int64_t* storagePosition) {
  if (!archive->storage) return false;
  // A base-offset layer adds the header position itself; adding it here too would count it twice.
  // Without the layer, position 0x40 with the header at 0x200 becomes 0x240.
  if (!ZFileHasBaseOffsetLayer(archive->storage)) {
    // Tested before the addition, which could otherwise wrap to a small, plausible position.
    if (position > UINT64_MAX - archive->headerPosition) return false;
    position += archive->headerPosition;
  }
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  *storagePosition = static_cast<int64_t>(position);
  return true;
}

bool ZFileReadArchiveBytes(ZFileArchiveObject* archive, uint64_t position, void* buffer, uint32_t count) {
  int64_t at;
  uint32_t done = 0;
  // The order matters: `at` is set only when the conversion succeeds, and `done` is compared after
  // the read. A short read fails, though the buffer may already be partly filled.
  return ZFileStoragePosition(archive, position, &at) && HZFile::Read(archive->storage, buffer, at, count, &done) &&
         done == count;
}

uint64_t ZFileArchiveAvailableBytes(ZFileArchiveObject* archive) {
  const int64_t size = HZFile::GetSize(archive->storage);
  // A negative size means unknown, and the maximum keeps callers' limit checks from rejecting data
  // on that account.
  if (size < 0) return UINT64_MAX;
  // The base-offset layer answers sizes from the header on; a storage
  // without it answers the whole file's.
  const uint64_t total = static_cast<uint64_t>(size);
  if (ZFileHasBaseOffsetLayer(archive->storage)) return total;
  // A file of 0x1000 bytes with its header at 0x200 leaves 0xE00. A header at or past the end
  // gives 0 instead of wrapping.
  return total > archive->headerPosition ? total - archive->headerPosition : 0;
}
