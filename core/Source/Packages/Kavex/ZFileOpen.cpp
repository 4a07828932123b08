// Opening archives: archive files (with the restore of a write-cache backup
// left by an interrupted write), archives over an opened storage, folder
// archives and views, and the name checks of folder archives.
//
// An archive is invisible to other threads until its handle is returned, so
// the openers fill the object without its lock; a failed open releases the
// object, whose teardown frees the slot and the storage.
#include <cstring>
#include <memory>
#include <vector>

#include "Tessaril/File.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ZFileArchiveObject.h"
#include "ZFileBytes.h"
#include "ZFileMemoryGuard.h"

namespace {

constexpr uint32_t kCopyPiece = 65536;

bool ReadStorage(void* context, uint64_t position, void* buffer, uint32_t count, uint32_t* got) {
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  return HZFile::Read(static_cast<HZFile*>(context), buffer, static_cast<int64_t>(position), count, got);
}

bool StorageRangeLocal(void* context, uint64_t position, uint64_t count) {
  int64_t offset = static_cast<int64_t>(position);
  uint32_t length = static_cast<uint32_t>(count);
  return HZFile::GetPhysicalSpan(static_cast<HZFile*>(context), &offset, &length, false);
}

// Copies a path with '/' turned into '\' and a trailing '\' (at most 259
// characters); false when it does not fit.
bool CopyAsBasePath(char* out, const char* path) {
  if (!Tessaril::String::CopyWithBackslashes(path, out, kZFilePathSize)) return false;
  size_t length = std::strlen(out);
  if (length == 0 || out[length - 1] != '\\') {
    if (length + 2 > kZFilePathSize) return false;
    out[length] = '\\';
    out[length + 1] = '\0';
  }
  return true;
}

bool ClaimOrReport(ZFileArchiveObject* archive, const char* format, const char* name, const char* second) {
  if (ZFileClaimArchiveSlot(archive)) return true;
  ZFileReportOutOfHandles(format, name, second);
  archive->Destroy();
  return false;
}

// The header search on an archive object and what follows it.
bool OpenArchiveObject(ZFileArchiveObject* archive, uint32_t flags, HZArchive* out) {
  HZFile* storage = archive->storage;
  const int64_t size = HZFile::GetSize(storage);
  const bool offsetLayer = ZFileHasBaseOffsetLayer(storage);
  const uint64_t base = offsetLayer ? static_cast<uint64_t>(storage->unit->baseOffset) : 0;
  // Sizes come relative to the current base offset, like positions.
  const uint64_t storageSize = size >= 0 ? static_cast<uint64_t>(size) : UINT64_MAX;

  ZFileHeaderSearch found;
  switch (ZFileFindArchiveHeader(ReadStorage, StorageRangeLocal, storage, storageSize, flags, archive->GetName(),
                                 &found)) {
    case ZFileHeaderSearchResult::Found:
      break;
    case ZFileHeaderSearchResult::NotLocal:
      ZFileReportError(ZFILE_ERROR_NOT_LOCAL, ZFileMessages::kOpenArchiveNotLocal);
      return false;
    case ZFileHeaderSearchResult::HttpError:
      ZFileReportError(ZFILE_ERROR_NOT_LOCAL, ZFileMessages::kOpenArchiveHttpError, archive->GetName());
      return false;
    case ZFileHeaderSearchResult::NotFound:
      ZFileReportError(ZFILE_ERROR_NOT_ARCHIVE, ZFileMessages::kOpenArchiveNotArchive, archive->GetName());
      return false;
    case ZFileHeaderSearchResult::Unfinished:
      ZFileReportError(ZFILE_ERROR_NOT_ARCHIVE, ZFileMessages::kOpenArchiveUnfinished, archive->GetName());
      return false;
  }

  archive->header = found.header;
  archive->headerPosition = base + found.headerPosition;
  archive->archiveEnd = archive->headerPosition + found.header.archiveSize64;
  archive->userDataPosition = found.userDataPosition ? base + found.userDataPosition : 0;
  archive->userDataSize = found.userDataSize;
  archive->sectorSize = ZFileSectorSizeFromShift(found.header.sectorShift);
  archive->checksumFlags = ZFILE_CHECKSUM_DEFAULT;
  archive->compressionTypes.assign(1, ZFILE_DEFAULT_COMPRESSION);
  if (offsetLayer) storage->unit->baseOffset = static_cast<int64_t>(archive->headerPosition);

  if (flags & ZFILE_OPEN_LOAD_TABLES) {
    Tessaril::Lock::ScopedMutex lock(&archive->archiveLock);
    if (!InitializeTables(archive)) {
      ZFileReportError(ZFILE_ERROR_INIT_TABLES_FAILED, ZFileMessages::kOpenArchiveInitTables, archive->GetName());
      return false;
    }
  }
  archive->openFlags &= ~ZFILE_OPEN_CHECK_LOCAL;
  *out = archive->handle;
  return true;
}

// Copies count bytes from one stream to another in pieces.
bool CopyRange(HZFile* from, uint64_t fromPosition, HZFile* to, uint64_t toPosition, uint64_t count) {
  std::vector<uint8_t> piece(kCopyPiece);
  while (count > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, kCopyPiece));
    uint32_t got = 0;
    if (!HZFile::Read(from, piece.data(), static_cast<int64_t>(fromPosition), n, &got) || got != n) return false;
    if (!HZFile::Write(to, piece.data(), static_cast<int64_t>(toPosition), n)) return false;
    fromPosition += n;
    toPosition += n;
    count -= n;
  }
  return true;
}

// What a backup's bytes say: well formed (its size matches its header and
// the MD5 at its end matches everything before it), damaged, or not
// readable at all (which says nothing about the bytes).
enum class BackupCheck { Valid, Damaged, Unreadable };

BackupCheck CheckBackup(HZFile* backup, ZFileBackupHeader* header) {
  const int64_t size = HZFile::GetSize(backup);
  if (size < 0) return BackupCheck::Unreadable;
  uint8_t raw[ZFILE_BACKUP_HEADER_SIZE];
  uint32_t got = 0;
  if (size < static_cast<int64_t>(ZFILE_BACKUP_HEADER_SIZE + ZFILE_MD5_SIZE)) return BackupCheck::Damaged;
  if (!HZFile::Read(backup, raw, 0, sizeof raw, &got)) return BackupCheck::Unreadable;
  if (got != sizeof raw || !ZFileReadBackupHeader(raw, sizeof raw, static_cast<uint64_t>(size), header))
    return BackupCheck::Damaged;
  Tessaril::Hash::MD5Context md5;
  md5.Init();
  std::vector<uint8_t> piece(kCopyPiece);
  uint64_t position = 0;
  const uint64_t end = static_cast<uint64_t>(size) - ZFILE_MD5_SIZE;
  while (position < end) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - position, kCopyPiece));
    if (!HZFile::Read(backup, piece.data(), static_cast<int64_t>(position), n, &got)) return BackupCheck::Unreadable;
    if (got != n) return BackupCheck::Damaged;
    md5.Update(piece.data(), n);
    position += n;
  }
  uint8_t digest[ZFILE_MD5_SIZE], stored[ZFILE_MD5_SIZE];
  md5.Final(digest);
  if (!HZFile::Read(backup, stored, static_cast<int64_t>(end), ZFILE_MD5_SIZE, &got)) return BackupCheck::Unreadable;
  return got == ZFILE_MD5_SIZE && std::memcmp(digest, stored, ZFILE_MD5_SIZE) == 0 ? BackupCheck::Valid
                                                                                  : BackupCheck::Damaged;
}

// Whether the header the backup saved is on disk again with its magic: a
// write-back (or a restore) writes the magic last, alone, once everything
// else is flushed, so a header with its magic is a finished one and the
// backup is stale. A torn or cleared magic is not.
bool HeaderIsFinished(HZFile* storage, const ZFileBackupHeader& backup) {
  uint8_t bytes[ZFILE_HEADER_SIZE_V3];
  const uint32_t length = std::min<uint32_t>(backup.headerLength, sizeof bytes);
  uint32_t got = 0;
  const int64_t size = HZFile::GetSize(storage);
  if (backup.headerPosition > static_cast<uint64_t>(INT64_MAX) || size < 0 ||
      static_cast<uint64_t>(size) < backup.headerPosition ||
      !HZFile::Read(storage, bytes, static_cast<int64_t>(backup.headerPosition), length, &got) || got != length)
    return false;
  ZFileArchiveHeader header;
  return System_Kavex::Bytes::Load32(bytes) == ZFILE_HEADER_MAGIC && ZFileVerifyHeaderMD5(bytes, length) &&
         ZFileReadArchiveHeader(bytes, length, static_cast<uint64_t>(size) - backup.headerPosition, &header) ==
             ZFileHeaderStatus::Ok;
}

// Puts the tail and the header back and the size, flushes, and only then
// writes the magic (see HeaderIsFinished).
bool RestoreBackup(HZFile* backup, const ZFileBackupHeader& header, HZFile* storage) {
  // The tail start counts from the header; the storage has no base offset.
  const uint64_t tailPosition = header.headerPosition + header.tailStart;
  const uint64_t tailEnd = tailPosition + header.tailLength;
  if (tailEnd > static_cast<uint64_t>(INT64_MAX) || header.headerLength < sizeof ZFILE_HEADER_MAGIC) return false;
  uint8_t magic[sizeof ZFILE_HEADER_MAGIC];
  uint32_t got = 0;
  static const uint8_t kZero[sizeof ZFILE_HEADER_MAGIC] = {};
  const int64_t at = static_cast<int64_t>(header.headerPosition);
  return HZFile::Read(backup, magic, ZFILE_BACKUP_HEADER_SIZE, sizeof magic, &got) && got == sizeof magic &&
         CopyRange(backup, ZFILE_BACKUP_HEADER_SIZE + header.headerLength, storage, tailPosition, header.tailLength) &&
         CopyRange(backup, ZFILE_BACKUP_HEADER_SIZE + sizeof magic, storage, header.headerPosition + sizeof magic,
                   header.headerLength - sizeof magic) &&
         HZFile::Write(storage, kZero, at, sizeof kZero) && HZFile::SetSize(storage, static_cast<int64_t>(tailEnd)) &&
         HZFile::Flush(storage) && HZFile::Write(storage, magic, at, sizeof magic) && HZFile::Flush(storage);
}

// The restore proper, with the archive's lock held.
ZFileBackupOutcome RestoreUnderLock(const char* archivePath, const char* backupPath) {
  HZFile* backup = nullptr;
  if (!ZFileOpenPathIOUnit(backupPath, 0, nullptr, &backup)) return ZFileBackupOutcome::Pending;
  ZFileBackupHeader header;
  const BackupCheck check = CheckBackup(backup, &header);

  // One that cannot be read now may be read by a later open: it stays.
  ZFileBackupOutcome outcome =
      check == BackupCheck::Unreadable ? ZFileBackupOutcome::Pending : ZFileBackupOutcome::None;
  if (check == BackupCheck::Valid) {
    // The restore writes, whatever the open asked for; a storage that
    // cannot be written is only read to tell whether the backup is stale.
    HZFile* storage = nullptr;
    const bool writable = ZFileOpenPathIOUnit(archivePath, kZFilePathWrite, nullptr, &storage);
    if (writable || ZFileOpenPathIOUnit(archivePath, 0, nullptr, &storage)) {
      if (HeaderIsFinished(storage, header)) {
        outcome = ZFileBackupOutcome::Stale;
      } else if (writable && RestoreBackup(backup, header, storage)) {
        outcome = ZFileBackupOutcome::Restored;
      } else {
        outcome = ZFileBackupOutcome::Pending;
      }
      if (!HZFile::Release(storage) && outcome == ZFileBackupOutcome::Restored) outcome = ZFileBackupOutcome::Pending;
    } else {
      outcome = ZFileBackupOutcome::Pending;
    }
  }
  const bool closed = HZFile::Release(backup);
  // A valid backup that could not be applied is the only copy of the
  // archive's header: it stays. A stale one goes, as does a damaged one (it
  // was never finished, so the archive's magic was never cleared).
  if (closed && outcome != ZFileBackupOutcome::Pending) (void)Tessaril::File::Delete(backupPath);
  return outcome;
}

}  // namespace

ZFileBackupOutcome ZFileRestoreWriteCacheBackup(const char* archivePath) {
  char backupPath[kZFilePathSize + sizeof ZFILE_BACKUP_SUFFIX];
  if (!ZFileMakeWriteCacheBackupName(backupPath, sizeof backupPath, archivePath) ||
      !Tessaril::File::IsFile(backupPath))
    return ZFileBackupOutcome::None;
  // The backup of an archive this process is writing is that writer's own.
  if (ZFileBackupInUse(backupPath)) return ZFileBackupOutcome::Pending;
  // So is that of a writer in another process, which holds the archive's
  // lock from before it makes its backup until it is done: its backup is
  // left alone, whatever state it is in. Held over the restore, the lock
  // also keeps a second open from restoring at the same time.
  Tessaril::File::FileLock lock;
  if (!Tessaril::File::TryLockExclusive(archivePath, &lock)) return ZFileBackupOutcome::Pending;
  const ZFileBackupOutcome outcome = RestoreUnderLock(archivePath, backupPath);
  Tessaril::File::ReleaseLock(&lock);
  return outcome;
}

namespace {

bool ReleaseArchive(ZFileArchiveObject* archive) { return archive->Release(); }
bool ReleaseStorage(HZFile* storage) { return HZFile::Release(storage); }

bool OpenFromIOUnit(HZFile* storage, const char* name, uint32_t priority, uint32_t flags, HZArchive* out) {
  std::unique_ptr<ZFileArchiveObject, void (*)(ZFileArchiveObject*)> made(
      new ZFileArchiveObject(priority), [](ZFileArchiveObject* archive) { archive->Destroy(); });
  made->SetName(name);
  ZFileArchiveObject* archive = made.release();
  if (!ClaimOrReport(archive, ZFileMessages::kOpenArchiveOutOfHandles, archive->GetName(), nullptr)) return false;
  // Claimed: from here on the archive goes by its references.
  System_Kavex::ZFileScopedRelease<ZFileArchiveObject, ReleaseArchive> held(archive);
  archive->openFlags = flags;
  archive->storage = new HZFile{nullptr};
  HZFile::Assign(archive->storage, storage);
  if (!OpenArchiveObject(archive, flags, out)) {
    *out = HZArchive();
    return false;
  }
  (void)held.Dismiss();
  archive->OpenCount.fetch_add(1);
  return true;
}

}  // namespace

bool ZFileOpenArchiveFromIOUnit(HZFile* storage, const char* name, uint32_t priority, uint32_t flags,
                                HZArchive* out) {
  if (out) *out = HZArchive();
  if (!out || !storage || !storage->unit) {
    ZFileReportError(ZFILE_ERROR_NOT_ARCHIVE, ZFileMessages::kOpenArchiveNotArchive, name ? name : "");
    return false;
  }
  return System_Kavex::ZFileGuardMemory("ZFileOpenArchive", false, [&] {
    const bool opened = OpenFromIOUnit(storage, name, priority, flags, out);
    if (!opened) *out = HZArchive();
    return opened;
  });
}

bool ZFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, HZArchive* out) {
  if (out) *out = HZArchive();
  if (!path || !out) {
    ZFileReportError(ZFILE_ERROR_FILE_NOT_FOUND, ZFileMessages::kOpenArchiveFileNotFound, path ? path : "");
    return false;
  }
  char joined[kZFilePathSize];
  const char* actual = path;
  int32_t kind = Tessaril::File::GetPathKind(path);
  if (kind == Tessaril::File::kPathMissing && !Tessaril::File::IsAbsolutePath(path)) {
    ZFileGetBasePath(joined, sizeof joined);
    const size_t baseLength = std::strlen(joined);
    if (baseLength != 0 && baseLength + std::strlen(path) < sizeof joined) {
      std::strcpy(joined + baseLength, path);
      kind = Tessaril::File::GetPathKind(joined);
      if (kind != Tessaril::File::kPathMissing) actual = joined;
    }
  }
  if (kind == Tessaril::File::kPathDirectory) return ZFileOpenFolderArchive(actual, priority, flags, out);
  if (kind != Tessaril::File::kPathFile) {
    ZFileReportError(ZFILE_ERROR_FILE_NOT_FOUND, ZFileMessages::kOpenArchiveFileNotFound, path);
    return false;
  }

  uint32_t pathFlags = 0;
  if (flags & ZFILE_OPEN_WRITABLE) pathFlags |= kZFilePathWrite;
  if (flags & ZFILE_OPEN_NO_BASE_OFFSET) pathFlags |= kZFilePathShareWrite;
  return System_Kavex::ZFileGuardMemory("ZFileOpenArchive", false, [&] {
    // The backup is put back before the storage is opened as asked: the
    // restore needs the file for writing, which an open handle may not share.
    // A backup that could not be put back means the bytes on disk are not an
    // archive yet: a search would find only what lies inside it.
    if (ZFileRestoreWriteCacheBackup(actual) == ZFileBackupOutcome::Pending) {
      ZFileReportError(ZFILE_ERROR_NOT_ARCHIVE, ZFileMessages::kOpenArchiveUnfinished, actual);
      return false;
    }
    HZFile* storage = nullptr;
    if (!ZFileOpenPathIOUnit(actual, pathFlags, nullptr, &storage)) {
      // The file is there (or it vanished meanwhile): a failure without a
      // record of the file layer's (none can be pushed when memory runs out)
      // is no missing file either.
      if (ErrorChainHasOpenFailure(GetErrorChain()) || Tessaril::File::GetPathKind(actual) == Tessaril::File::kPathFile) {
        ZFileReportError(ZFILE_ERROR_OPEN_FAILED, ZFileMessages::kOpenArchiveOpenFailed, actual);
      } else {
        ZFileReportError(ZFILE_ERROR_FILE_NOT_FOUND, ZFileMessages::kOpenArchiveFileNotFound, actual);
      }
      return false;
    }
    // The archive holds its own reference to the storage.
    System_Kavex::ZFileScopedRelease<HZFile, ReleaseStorage> held(storage);
    return ZFileOpenArchiveFromIOUnit(storage, actual, priority, flags, out);
  });
}

bool ZFileOpenFolderArchive(const char* path, uint32_t priority, uint32_t flags, HZArchive* out) {
  if (out) *out = HZArchive();
  char folder[kZFilePathSize];
  char absolute[Tessaril::File::kPathBufferSize];
  if (!out || !path || !CopyAsBasePath(folder, path) ||
      !Tessaril::File::MakeAbsolutePath(folder, absolute, sizeof absolute) || !CopyAsBasePath(folder, absolute)) {
    ZFileReportError(ZFILE_ERROR_FILE_NOT_FOUND, ZFileMessages::kOpenArchiveFileNotFound, path ? path : "");
    return false;
  }
  ZFileArchiveObject* archive = new ZFileArchiveObject(priority);
  if (!ClaimOrReport(archive, ZFileMessages::kOpenArchiveOutOfHandles, path, nullptr)) return false;
  archive->openFlags = flags;
  Tessaril::String::Copy(archive->basePath, folder, sizeof archive->basePath);
  archive->tableState = ZFileTableState::Loaded;
  archive->OpenCount.fetch_add(1);
  *out = archive->handle;
  return true;
}

bool ZFileOpenArchiveView(HZArchive parentHandle, const char* subPath, uint32_t priority, HZArchive* out) {
  if (out) *out = HZArchive();
  if (!out) return false;
  ZFileArchiveRef parentRef(parentHandle);
  if (!parentRef) return false;
  ZFileArchiveObject* parent = ZFileArchiveObjectOf(parentRef.Get());
  const char* sub = subPath ? subPath : "";

  if (parent->IsFolderArchive()) {
    char path[kZFilePathSize];
    if (!ZFileMakeFolderFilePath(parent, sub, path, sizeof path)) {
      ZFileReportError(ZFILE_ERROR_FILE_NOT_FOUND, ZFileMessages::kOpenArchiveFileNotFound, sub);
      return false;
    }
    return ZFileOpenArchive(path, priority, parent->openFlags, out);
  }
  if (parent->IsView()) {
    char joined[kZFilePathSize];
    Tessaril::String::Copy(joined, parent->basePath, sizeof joined);
    if (Tessaril::String::Append(joined, sub, sizeof joined) != std::strlen(parent->basePath) + std::strlen(sub))
      return false;
    const HZArchive grandParent = parent->parent;
    (void)parentRef.Reset();
    return ZFileOpenArchiveView(grandParent, joined, priority, out);
  }

  char base[kZFilePathSize];
  if (!CopyAsBasePath(base, sub)) return false;
  ZFileArchiveObject* view = new ZFileArchiveObject(priority);
  if (!ClaimOrReport(view, ZFileMessages::kOpenViewOutOfHandles, parent->GetName(), sub)) return false;
  {
    Tessaril::Lock::ScopedMutex lock(&parent->archiveLock);
    view->openFlags = parent->openFlags;
    view->SetName(parent->GetName());
    view->header = parent->header;
    view->headerPosition = parent->headerPosition;
    view->archiveEnd = parent->archiveEnd;
    view->sectorSize = parent->sectorSize;
    if (parent->storage) {
      view->storage = new HZFile{nullptr};
      HZFile::Assign(view->storage, parent->storage);
    }
  }
  parent->AddRef();  // released by the view's teardown
  view->parent = parent->handle;
  Tessaril::String::Copy(view->basePath, base, sizeof view->basePath);
  view->OpenCount.fetch_add(1);
  *out = view->handle;
  return true;
}

bool ZFileFolderNameIsSafe(const char* name) {
  if (!name || name[0] == '\0' || name[0] == '/' || name[0] == '\\') return false;
  if (std::strchr(name, ':')) return false;  // drive prefixes and alternate streams
  const char* part = name;
  for (;;) {
    const char* end = part;
    while (*end && *end != '/' && *end != '\\') ++end;
    const size_t length = static_cast<size_t>(end - part);
    if (length == 2 && part[0] == '.' && part[1] == '.') return false;
    if (*end == '\0') return true;
    part = end + 1;
  }
}

bool ZFileMakeFolderFilePath(ZFileArchiveObject* folder, const char* name, char* out, size_t size) {
  if (!ZFileFolderNameIsSafe(name)) return false;
  const size_t baseLength = std::strlen(folder->basePath);
  const size_t nameLength = std::strlen(name);
  if (baseLength + nameLength + 1 > size || baseLength + nameLength + 1 > kZFilePathSize) return false;
  std::memcpy(out, folder->basePath, baseLength);
  std::memcpy(out + baseLength, name, nameLength + 1);
  return true;
}
