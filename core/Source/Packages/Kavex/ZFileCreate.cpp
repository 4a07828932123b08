// Creating archives, making opened ones writable, the write-cache backup and
// the end of a written archive without write-back; the writers' name list.
//
// Positions kept in the archive object and written to the header count from
// the header (the storage's base offset); only the backup header and the
// user-data header hold storage positions.
//
// The backup is the only copy of what a write-back overwrites: the header
// (its magic is cleared at the first change) and the tail the new data and
// tables are written over. It is kept unless the write-back finished (see
// ZFileArchiveObject::Destroy), and the next open restores it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "Tessaril/Debug.h"
#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/String.h"
#include "ZFileArchiveObject.h"

namespace {

constexpr uint32_t kBackupPiece = 4096;
// Hash entries of a new archive.
constexpr uint32_t kNewHashCount = 65536;
constexpr uint32_t kSectorSizeWithoutParams = 4096;
constexpr uint32_t kSmallestSectorSize = 512;
constexpr uint32_t kUserDataAlignment = 512;
constexpr uint32_t kSmallestChunkWithUserData = 512;

const char* const kSpecialNames[] = {ZFILE_ATTRIBUTES_NAME, ZFILE_SIGNATURE_NAME, ZFILE_LISTFILE_NAME};

// Backups of the archives this process is writing (see ZFileBackupInUse).
std::mutex& BackupsLock() {
  static std::mutex lock;
  return lock;
}
std::set<std::string>& BackupsInUse() {
  static std::set<std::string>* paths = new std::set<std::string>;  // outlives every archive
  return *paths;
}

// The header length the backup and the append position use.
uint32_t BackupHeaderLength(uint16_t version) {
  return version == 0 ? ZFILE_HEADER_SIZE_V0 : version == 1 ? ZFILE_HEADER_SIZE_V1 : ZFILE_HEADER_SIZE_V3;
}

// The record of a name in the classic tables; null when it has none.
ZFileBlockRecord* RecordOf(ZFileArchiveObject* archive, const char* name, int32_t* slot) {
  *slot = ZFileFindHashEntry(name, archive->hashTable.data(), static_cast<uint32_t>(archive->hashTable.size()),
                             0, 0, true);
  if (*slot < 0) return nullptr;
  const uint32_t index = archive->hashTable[*slot].blockIndex;
  return index < archive->blocks.size() ? &archive->blocks[index] : nullptr;
}

// Where the backed-up tail starts: the lowest special file, or the end of the
// last file when that is lower (the tables of an archive without special
// files lie there, and the writers append from there), else the archive end.
uint64_t TailStart(ZFileArchiveObject* archive) {
  const uint64_t archiveSize = archive->header.archiveSize64;
  uint64_t start = archiveSize;
  const int32_t chunkSize = static_cast<int32_t>(archive->header.md5ChunkSize);
  uint64_t lastFileEnd = 0;
  bool special[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    int32_t slot;
    ZFileBlockRecord* record = RecordOf(archive, kSpecialNames[i], &slot);
    if (!record || !(record->flags & ZFILE_FLAG_EXISTS)) continue;
    special[i] = true;
    start = std::min(start, record->position);
  }
  for (uint32_t i = 0; i < archive->blocks.size(); ++i) {
    const ZFileBlockRecord& record = archive->blocks[i];
    if (!(record.flags & ZFILE_FLAG_EXISTS) || record.position >= archiveSize) continue;
    bool isSpecial = false;
    for (size_t k = 0; k < 3; ++k) {
      int32_t slot;
      ZFileBlockRecord* specialRecord = special[k] ? RecordOf(archive, kSpecialNames[k], &slot) : nullptr;
      isSpecial = isSpecial || specialRecord == &record;
    }
    if (isSpecial) continue;
    const uint64_t end = record.position + static_cast<uint64_t>(AddChunkMD5Space(
                                               chunkSize, static_cast<int64_t>(std::min<uint64_t>(
                                                              record.storedSize, static_cast<uint64_t>(INT64_MAX)))));
    lastFileEnd = std::max(lastFileEnd, end);
  }
  const uint64_t headerEnd = BackupHeaderLength(archive->header.version);
  return std::min(start, std::max(lastFileEnd, headerEnd));
}

// Copies count archive bytes from position into the backup at offset.
bool CopyToBackup(ZFileArchiveObject* archive, uint64_t position, uint64_t count, HZFile* backup, uint64_t offset) {
  std::vector<uint8_t> piece(kBackupPiece);
  while (count > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, kBackupPiece));
    if (!ZFileReadArchiveBytes(archive, position, piece.data(), n) ||
        !HZFile::Write(backup, piece.data(), static_cast<int64_t>(offset), n))
      return false;
    position += n;
    offset += n;
    count -= n;
  }
  return true;
}

// MD5 of the backup's first count bytes, read back from it.
bool DigestBackup(HZFile* backup, uint64_t count, uint8_t digest[ZFILE_MD5_SIZE]) {
  Tessaril::Hash::MD5Context md5;
  md5.Init();
  std::vector<uint8_t> piece(kBackupPiece);
  for (uint64_t position = 0; position < count;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count - position, kBackupPiece));
    uint32_t got = 0;
    if (!HZFile::Read(backup, piece.data(), static_cast<int64_t>(position), n, &got) || got != n) return false;
    md5.Update(piece.data(), n);
    position += n;
  }
  md5.Final(digest);
  return true;
}

}  // namespace

// ---- Parameters and creation --------------------------------------------------

ZFileCreateArchiveParams::ZFileCreateArchiveParams()
    : sectorSize(ZFILE_DEFAULT_SECTOR_SIZE),
      reserved(0),
      compressedTables(0),
      forceVersion3(0),
      md5ChunkSize(0),
      flag(1),
      reservedWords{0, 0} {}

bool ZFileCreateArchive(HZFile* storage, const char* name, uint32_t priority, uint32_t userDataSize,
                        HZArchive* out, const ZFileCreateArchiveParams* params) {
  if (out) *out = HZArchive();
  if (!out || !storage || !storage->unit) return false;
  ZFileCreateArchiveParams defaults;
  if (!params) {
    defaults.sectorSize = kSectorSizeWithoutParams;
    params = &defaults;
  }
  // Readers take the sector size from its shift in the header: any other
  // size would write sectors they cannot find.
  const uint32_t sectorSize = params->sectorSize;
  if (sectorSize < kSmallestSectorSize || !ZFileIsPowerOfTwo(sectorSize)) return false;
  const int32_t chunkSize = params->md5ChunkSize;
  if (userDataSize > 0 && chunkSize > 0 && chunkSize < static_cast<int32_t>(kSmallestChunkWithUserData))
    return false;

  ZFileArchiveObject* archive = new ZFileArchiveObject(priority);
  archive->SetName(name);
  if (!ZFileClaimArchiveSlot(archive)) {
    ZFileReportOutOfHandles(ZFileMessages::kCreateArchiveOutOfHandles, archive->GetName());
    archive->Destroy();
    return false;
  }
  archive->openFlags = ZFILE_OPEN_WRITABLE;
  archive->storage = new HZFile{nullptr};
  HZFile::Assign(archive->storage, storage);

  archive->sectorSize = sectorSize;
  archive->createReserved = params->reserved;
  archive->compressedTables = params->compressedTables;
  archive->forceVersion3 = params->forceVersion3;
  archive->requestedMD5ChunkSize = chunkSize;
  archive->createFlag = params->flag;
  archive->createReservedWords[0] = params->reservedWords[0];
  archive->createReservedWords[1] = params->reservedWords[1];

  ZFileArchiveHeader& header = archive->header;
  header = ZFileArchiveHeader();
  header.version = (params->forceVersion3 || chunkSize > 0) ? 3 : 1;
  header.md5ChunkSize = chunkSize > 0 ? static_cast<uint32_t>(chunkSize) : 0;
  header.sectorShift = ZFileSectorShift(sectorSize);
  const uint32_t headerLength = header.version == 3 ? ZFILE_HEADER_SIZE_V3 : ZFILE_HEADER_SIZE_V1;
  archive->checksumFlags = ZFILE_CHECKSUM_DEFAULT;
  archive->compressionTypes.assign(1, ZFILE_DEFAULT_COMPRESSION);

  uint64_t headerPosition = 0;
  if (userDataSize > 0) {
    uint64_t u = userDataSize;
    headerPosition = (u + 523) / kUserDataAlignment * kUserDataAlignment;
    if (chunkSize > 0 && headerPosition > static_cast<uint64_t>(chunkSize)) {
      u += 16 * ((headerPosition - 1) / static_cast<uint64_t>(chunkSize)) + 16;
      headerPosition = (u + 523) / kUserDataAlignment * kUserDataAlignment;
    }
    uint8_t raw[ZFILE_USER_DATA_HEADER_SIZE];
    ZFileWriteUserDataHeader({ZFILE_USER_DATA_MAGIC, static_cast<uint32_t>(u), static_cast<uint32_t>(headerPosition)},
                             raw);
    if (u > UINT32_MAX || headerPosition > UINT32_MAX || !HZFile::Write(archive->storage, raw, 0, sizeof raw)) {
      (void)archive->Release();
      return false;
    }
    archive->userDataPosition = ZFILE_USER_DATA_HEADER_SIZE;
    archive->userDataSize = static_cast<uint32_t>(u);
  }
  archive->headerPosition = headerPosition;
  if (ZFileHasBaseOffsetLayer(archive->storage)) archive->storage->unit->baseOffset = static_cast<int64_t>(headerPosition);
  archive->archiveEnd = headerPosition + headerLength;
  header.archiveSize64 = headerLength;
  header.SetHashTablePosition(headerLength);
  header.SetBlockTablePosition(headerLength);
  header.highBlockTablePos = 0;

  if (!archive->WriteHeader()) {
    (void)archive->Release();
    return false;
  }
  // A new archive without a backup only loses itself in a failed write-back.
  (void)archive->WriteCacheBackup();
  archive->closeCallback = WriteArchiveChanges;
  archive->nameList.clear();
  archive->nameListKeys.clear();
  archive->namePoolLoaded = true;  // a new archive has no list file to read
  archive->knownNamesComplete = true;
  archive->knownNamesAcquired = 1;
  archive->ResetTables(kNewHashCount);
  archive->tableState = ZFileTableState::Loaded;
  archive->ComputeAppendPosition(static_cast<int32_t>(headerLength));
  archive->OpenCount.fetch_add(1);
  *out = archive->handle;
  return true;
}

// ---- Making an archive writable -----------------------------------------------

bool ZFileArchiveObject::PrepareForWrite() {
  if (!IsWritable()) return false;
  if (IsFolderArchive() || closeCallback) return true;
  if (IsView() || !storage) return false;
  // An archive whose tables could not be read must not be written back: it
  // would hold only its new files. Nor one whose records reach past its
  // storage: new data would be placed behind them, far outside the archive.
  if (!InitializeTables(this) || !FilesLieInStorage()) return false;
  // The write-back rebuilds the hash table from the names: with a file
  // unnamed (a damaged or missing "(listfile)") it would always fail and
  // lose every change, so none is accepted.
  if (!AcquireKnownNames()) {
    ReleaseKnownNames();
    if (namePoolLoaded)
      ZFileReportError(ZFILE_ERROR_ARCHIVE_READ_ONLY, ZFileMessages::kPrepareNamesIncomplete, GetName());
    else  // the list file could not be read for lack of memory: a later change may get it
      ZFileReportError(ZFILE_ERROR_NOT_ENOUGH_MEMORY, ZFileMessages::kNotEnoughMemory, "PrepareForWrite");
    return false;
  }
  // Without a backup an interrupted write-back loses the archive.
  try {
    if (!HZFile::GetName(storage)[0] || !WriteCacheBackup()) {
      ReleaseKnownNames();
      return false;
    }
    ComputeAppendPosition(static_cast<int32_t>(BackupHeaderLength(header.version)));
  } catch (const std::bad_alloc&) {
    // Not prepared: the next change takes the names again.
    ReleaseKnownNames();
    throw;
  }
  for (const char* special : kSpecialNames) (void)RemoveFile(special);
  // The cleared magic reaches the disk before any new byte does: an open
  // that finds the magic takes the archive for finished and drops the backup.
  static const uint8_t kZero[4] = {};
  if (!ZFileWriteArchiveBytes(this, 0, kZero, sizeof kZero) || !HZFile::Flush(storage)) {
    // The magic may be gone on disk: only the backup undoes that, so it stays.
    ReleaseKnownNames();
    return false;
  }
  closeCallback = WriteArchiveChanges;
  return true;
}

// ---- Write-cache backup -------------------------------------------------------

bool ZFileMakeWriteCacheBackupName(char* out, size_t size, const char* path) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!path) return false;
  const size_t length = std::strlen(path);
  if (length + sizeof ZFILE_BACKUP_SUFFIX > size) return false;
  std::memcpy(out, path, length);
  std::memcpy(out + length, ZFILE_BACKUP_SUFFIX, sizeof ZFILE_BACKUP_SUFFIX);
  return true;
}

void ZFileDeleteWriteCacheBackup(const char* path) {
  char backupPath[kZFilePathSize + sizeof ZFILE_BACKUP_SUFFIX];
  if (!ZFileMakeWriteCacheBackupName(backupPath, sizeof backupPath, path)) return;
  if (Tessaril::File::IsFile(backupPath)) (void)Tessaril::File::Delete(backupPath);
}

bool ZFileArchiveObject::WriteCacheBackup() {
  if (!IsWritable() || !storage || closeCallback) return false;
  const char* path = HZFile::GetName(storage);
  char backupPath[kZFilePathSize + sizeof ZFILE_BACKUP_SUFFIX];
  if (!path[0] || !ZFileMakeWriteCacheBackupName(backupPath, sizeof backupPath, path)) return false;
  // Taken before the backup exists: an open elsewhere that finds the backup
  // half written or the magic not yet cleared must not take it for stale.
  if (!writeBackLock) {
    std::unique_ptr<Tessaril::File::FileLock> lock(new Tessaril::File::FileLock);
    if (!Tessaril::File::TryLockExclusive(path, lock.get())) {
      ZFileReportError(ZFILE_ERROR_ARCHIVE_READ_ONLY, ZFileMessages::kBackupArchiveLocked, GetName());
      return false;
    }
    writeBackLock = std::move(lock);
  }

  ZFileBackupHeader backupHeader;
  backupHeader.headerPosition = headerPosition;
  backupHeader.headerLength = BackupHeaderLength(header.version);
  backupHeader.tailStart = TailStart(this);
  const uint64_t tailLength = header.archiveSize64 - backupHeader.tailStart;
  if (tailLength > UINT32_MAX) return false;  // the backup cannot state it
  backupHeader.tailLength = static_cast<uint32_t>(tailLength);

  HZFile* backup = nullptr;
  if (!ZFileOpenDiskIOUnit(backupPath, kZFileDiskReplace, &backup)) return false;
  uint8_t raw[ZFILE_BACKUP_HEADER_SIZE];
  ZFileWriteBackupHeader(backupHeader, raw);
  const uint64_t body = ZFILE_BACKUP_HEADER_SIZE + backupHeader.headerLength + tailLength;
  uint8_t digest[ZFILE_MD5_SIZE];
  bool ok = false;
  try {
    ok = CopyToBackup(this, 0, backupHeader.headerLength, backup, ZFILE_BACKUP_HEADER_SIZE) &&
         CopyToBackup(this, backupHeader.tailStart, tailLength, backup,
                      ZFILE_BACKUP_HEADER_SIZE + backupHeader.headerLength) &&
         HZFile::Write(backup, raw, 0, sizeof raw) && DigestBackup(backup, body, digest) &&
         HZFile::Write(backup, digest, static_cast<int64_t>(body), ZFILE_MD5_SIZE) && HZFile::Flush(backup);
  } catch (const std::bad_alloc&) {
    (void)HZFile::Release(backup);
    (void)Tessaril::File::Delete(backupPath);
    throw;
  }
  ok = HZFile::Release(backup) && ok;
  if (!ok) {
    (void)Tessaril::File::Delete(backupPath);
    return false;
  }
  try {
    writeCacheBackupPath = backupPath;
    std::lock_guard<std::mutex> guard(BackupsLock());
    BackupsInUse().insert(writeCacheBackupPath);
  } catch (const std::bad_alloc&) {
    writeCacheBackupPath.clear();
    (void)Tessaril::File::Delete(backupPath);
    throw;
  }
  return true;
}

void ZFileReleaseBackupInUse(const std::string& backupPath) {
  std::lock_guard<std::mutex> guard(BackupsLock());
  BackupsInUse().erase(backupPath);
}

bool ZFileBackupInUse(const char* backupPath) {
  std::lock_guard<std::mutex> guard(BackupsLock());
  return BackupsInUse().count(backupPath) != 0;
}

// ---- Ending without write-back --------------------------------------------------

bool ZFileDiscardArchive(HZArchive handle) {
  {
    ZFileArchiveLock archive(handle);
    if (!archive) return false;
    ZFileArchiveObject* object = ZFileArchiveObjectOf(archive.Get());
    object->closeCallback = nullptr;
    HZFile::Discard(object->storage);
  }
  return ZFileCloseArchive(handle);
}

// ---- Name list of the writers -------------------------------------------------

bool ZFileArchiveObject::RemoveFile(const char* name) {
  if (!name) return false;
  int32_t slot;
  ZFileBlockRecord* record = RecordOf(this, name, &slot);
  if (slot < 0) return false;
  RemoveKnownName(name);
  const uint32_t count = static_cast<uint32_t>(hashTable.size());
  const uint32_t next = (static_cast<uint32_t>(slot) + 1) & (count - 1);
  hashTable[slot].blockIndex =
      hashTable[next].blockIndex == ZFILE_HASH_ENTRY_EMPTY ? ZFILE_HASH_ENTRY_EMPTY : ZFILE_HASH_ENTRY_DELETED;
  if (!record) return true;
  if (ShrinkRangeAtEnd(record->position, record->storedSize, 0, 0)) {
    record->storedSize = 0;
    record->fileSize = 0;
  }
  record->flags &= ~ZFILE_FLAG_EXISTS;
  contentIndexBuilt = false;
  return true;
}
