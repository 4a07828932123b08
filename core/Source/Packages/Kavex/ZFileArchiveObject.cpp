// The archive object: construction with the defaults of an open archive,
// teardown of its storage, the reset tables, the content index, storage reads
// relative to the header, and the hooks through which the I/O layers reach
// the object.
#include <cstring>

#include "Tessaril/Kavex/ZFileArchiveObject.h"
#include "Tessaril/Kavex/ZFileIO.h"

namespace {

uint32_t HookChecksumFlags(ZFileArchive* archive) {
  ZFileArchiveObject* object = ZFileArchiveObjectOf(archive);
  Tessaril::Lock::ScopedMutex lock(&object->archiveLock);
  return object->checksumFlags;
}

bool HookStoreBlockEntry(ZFileArchive* archive, int32_t blockIndex, const ZFileBlockRecord& entry) {
  ZFileArchiveObject* object = ZFileArchiveObjectOf(archive);
  Tessaril::Lock::ScopedMutex lock(&object->archiveLock);
  if (blockIndex < 0 || static_cast<size_t>(blockIndex) >= object->blocks.size()) return false;
  object->blocks[blockIndex] = entry;
  return true;
}

// Writing is not built: nothing can be modified yet.
bool HookBeginModification(ZFileArchive*) { return false; }

HZFile* HookStorage(ZFileArchive* archive) { return ZFileArchiveObjectOf(archive)->storage; }

void InstallIOHooks() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  const ZFileArchiveIOHooks hooks = {HookChecksumFlags, HookStoreBlockEntry, HookBeginModification, HookStorage};
  ZFileSetArchiveIOHooks(&hooks);
}

// True when the storage's stack adds its base offset to every position.
bool HasBaseOffsetLayer(HZFile* storage) {
  return storage && storage->unit && storage->unit->layers &&
         (storage->unit->layers->flags & kKvxstackNoBaseOffset) != 0;
}

}  // namespace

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
  if (storage) {
    (void)HZFile::Release(storage);  // a read storage has nothing to lose at close
    storage = nullptr;
  }
  ZFileArchive::Destroy();
}

void ZFileArchiveObject::ResetTables(uint32_t hashCount) {
  bet.reset();
  het.reset();
  blocks.clear();
  hashTable.assign(hashCount ? hashCount : 1, ZFileHashEntry{ZFILE_HASH_ENTRY_EMPTY, ZFILE_HASH_ENTRY_EMPTY, 0xFFFF,
                                                              0xFF, 0, ZFILE_HASH_ENTRY_EMPTY});
  contentIndex.clear();
  contentIndexBuilt = false;
}

void ZFileArchiveObject::BuildContentIndex() {
  if (contentIndexBuilt) return;
  contentIndex.clear();
  static const uint8_t kNoDigest[ZFILE_MD5_SIZE] = {};
  auto add = [this](const ZFileBlockRecord& record, uint32_t index) {
    if (!(record.flags & ZFILE_FLAG_EXISTS) || std::memcmp(record.md5, kNoDigest, ZFILE_MD5_SIZE) == 0) return;
    Digest digest;
    std::memcpy(digest.data(), record.md5, ZFILE_MD5_SIZE);
    contentIndex.emplace(digest, index);
  };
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

bool ZFileReadArchiveBytes(ZFileArchiveObject* archive, uint64_t position, void* buffer, uint32_t count) {
  HZFile* storage = archive->storage;
  if (!storage) return false;
  if (!HasBaseOffsetLayer(storage)) {
    if (position > UINT64_MAX - archive->headerPosition) return false;
    position += archive->headerPosition;
  }
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  uint32_t done = 0;
  return HZFile::Read(storage, buffer, static_cast<int64_t>(position), count, &done) && done == count;
}

uint64_t ZFileArchiveAvailableBytes(ZFileArchiveObject* archive) {
  const int64_t size = HZFile::GetSize(archive->storage);
  if (size < 0) return UINT64_MAX;
  // The base-offset layer answers sizes from the header on; a storage
  // without it answers the whole file's.
  const uint64_t total = static_cast<uint64_t>(size);
  if (HasBaseOffsetLayer(archive->storage)) return total;
  return total > archive->headerPosition ? total - archive->headerPosition : 0;
}
