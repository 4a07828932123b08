// Creating, writing, deleting and copying files of writable archives, delete
// markers, disk files made through the archive API and compressor streams.
//
// A creation inserts the file's hash entry and block record and reserves its
// space under the archive lock; when a later step fails both are undone, so
// that a failed creation leaves the archive as it was. The file's writer
// (ZFileWriteHandlers.cpp) completes the record when its bytes are stored.
//
// Names that land on disk (disk files of flag 0x2, files of folder archives,
// plain files deleted by name) must stay inside their folder: no ".."
// component, drive prefix or leading separator.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "Tessaril/Debug.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/String.h"
#include "ZFileArchiveObject.h"
#include "ZFileIOHandler.h"
#include "ZFileMemoryGuard.h"

namespace {

constexpr uint32_t kCopyChunk = 0x20000;
constexpr uint32_t kInlineCopyBuffer = 4096;
constexpr uint64_t kUnplaced = UINT64_MAX;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

void Say(const char* line) { Tessaril::Debug::OutputString(line); }

void Fail(int code, const char* message) {
  ZFileSetLastError(code);
  ZFileReportError(code, "%s", message);
}

// Makes the archive writable; on failure a full disk or a lack of memory
// met on the way stays the reported error, anything else is reported
// as 104 with the message (none without one: the caller decides).
bool PrepareOrFail(ZFileArchiveObject* archive, const char* message) {
  if (archive->IsWritable() && archive->closeCallback) return true;  // prepared before
  ZFileSetLastError(0);
  if (archive->PrepareForWrite()) return true;
  const int reason = ZFileGetLastError();
  if (message && reason != ZFILE_ERROR_DISK_FULL && reason != ZFILE_ERROR_NOT_ENOUGH_MEMORY)
    Fail(ZFILE_ERROR_ARCHIVE_READ_ONLY, message);
  return false;
}

// The name as the tables store it: backslashes. False when it does not fit
// (a cut name would be another file's).
bool TableName(const char* name, char* out, size_t size) {
  const size_t length = std::strlen(name);
  if (length == 0 || length >= size) return false;
  for (size_t i = 0; i <= length; ++i) out[i] = name[i] == '/' ? '\\' : name[i];
  return true;
}

bool Join(char* out, size_t size, const char* a, const char* b) {
  const size_t la = std::strlen(a), lb = std::strlen(b);
  if (la + lb >= size) return false;
  std::memcpy(out, a, la);
  std::memcpy(out + la, b, lb + 1);
  return true;
}

// The disk path of a relative name under the library's base path.
bool BasePathOf(const char* name, char* out) {
  if (!ZFileFolderNameIsSafe(name)) return false;
  char base[kZFilePathSize];
  ZFileGetBasePath(base, sizeof base);
  char joined[kZFilePathSize];
  if (!Join(joined, sizeof joined, base, name)) return false;
  return Tessaril::File::MakeAbsolutePath(joined, out, kZFilePathSize);
}

// The archive whose tables hold names of `handle` (a view's parent), locked,
// and the name as those tables know it.
struct Target {
  ZFileArchiveLock given;
  ZFileArchiveRef parent;
  ZFileArchiveObject* tables = nullptr;
  char name[kZFilePathSize] = {};

  explicit Target(HZArchive handle) : given(handle) {}
  ZFileArchiveObject* Given() const { return given ? ZFileArchiveObjectOf(given.Get()) : nullptr; }

  // False when the name does not fit or the view's parent is gone.
  bool Resolve(const char* requested) {
    ZFileArchiveObject* object = Given();
    if (!object) return false;
    char prefixed[kZFilePathSize];
    if (object->IsView()) {
      if (!Join(prefixed, sizeof prefixed, object->basePath, requested)) return false;
      requested = prefixed;
      if (!parent.Set(object->parent)) return false;
      parent.Lock();
      tables = ZFileArchiveObjectOf(parent.Get());
    } else {
      tables = object;
    }
    return TableName(requested, name, sizeof name);
  }
};

// Takes a name out of the tables whatever its record says (a failed write
// leaves a record that is not a file).
void RemoveName(HZArchive handle, const char* name) {
  Target target(handle);
  if (target.Resolve(name) && !target.tables->IsFolderArchive()) (void)target.tables->RemoveFile(target.name);
}

// Undoes an insertion of ZFileInsertHashEntry that is still the last record.
void UndoInsertion(ZFileArchiveObject* archive, int32_t slot, uint32_t blockIndex) {
  std::vector<ZFileHashEntry>& table = archive->hashTable;
  if (slot >= 0 && static_cast<size_t>(slot) < table.size()) {
    const uint32_t count = static_cast<uint32_t>(table.size());
    const uint32_t next = (static_cast<uint32_t>(slot) + 1) & (count - 1);
    table[slot].blockIndex =
        table[next].blockIndex == ZFILE_HASH_ENTRY_EMPTY ? ZFILE_HASH_ENTRY_EMPTY : ZFILE_HASH_ENTRY_DELETED;
  }
  if (archive->blocks.size() == size_t{blockIndex} + 1) archive->blocks.pop_back();
  archive->contentIndexBuilt = false;
}

int32_t InsertHashEntry(ZFileArchiveObject* archive, const char* name, const ZFileBlockRecord& record,
                        uint32_t blockIndex) {
  std::vector<ZFileHashEntry>& table = archive->hashTable;
  int32_t slot = ZFileFindFreeHashEntry(name, table.data(), static_cast<uint32_t>(table.size()));
  if (slot < 0 && archive->GrowHashTable())
    slot = ZFileFindFreeHashEntry(name, table.data(), static_cast<uint32_t>(table.size()));
  if (slot < 0) {
    std::fputs("ZFileCreateFile: unable to insert an entry into the hash table!\n", stderr);
    Say("ZFileCreateFile: unable to insert an entry into the hash table!\n");
    return -1;
  }
  // The record first: its push may throw, and an entry filled before it
  // would point past the blocks.
  archive->blocks.push_back(record);
  ZFileHashEntry& entry = table[slot];
  entry.nameHash1 = ZFileHashName(name, ZFILE_HASH_NAME_A);
  entry.nameHash2 = ZFileHashName(name, ZFILE_HASH_NAME_B);
  entry.locale = archive->locale;
  entry.platform = archive->platform;
  entry.reserved = 0;
  entry.blockIndex = blockIndex;
  archive->contentIndexBuilt = false;
  return slot;
}

// Stores the unit's entry copy in its archive's table.
bool StoreUnitEntry(HZFile* file) {
  IOUnit* unit = file ? file->unit : nullptr;
  if (!unit || !unit->archive) return false;
  const ZFileArchiveIOHooks& hooks = ZFileGetArchiveIOHooks();
  return hooks.storeBlockEntry && hooks.storeBlockEntry(unit->archive, unit->blockIndex, unit->entry);
}

// Closes a failed copy (when still open) and removes what it left.
void DropCopy(HZFile* file, HZArchive destination, const char* name, uint32_t flags) {
  const int reason = ZFileGetLastError();  // the cleanup's own errors do not replace it
  (void)HZFile::Release(file);
  if (ZFileDeleteFile(destination, name, (flags & 0x2) ? 9 : 0) == 0) RemoveName(destination, name);
  ZFileSetLastError(reason);
}

}  // namespace

// ---- Hash entries and disk files -------------------------------------------------

bool ZFileInsertHashEntry(ZFileArchiveObject* archive, const char* name, const ZFileBlockRecord& record,
                          uint32_t blockIndex) {
  return archive && name && InsertHashEntry(archive, name, record, blockIndex) >= 0;
}

bool ZFileCreateDiskFile(const char* path, uint32_t flags, HZFile** out) {
  if (out) *out = nullptr;
  char copy[kZFilePathSize];
  if (!out || !path || std::strlen(path) >= sizeof copy) {
    ZFileSetLastError(ZFILE_ERROR_FILE_INVALID);
    return false;
  }
  std::strcpy(copy, path);
  char* cut = nullptr;
  for (char* p = copy; *p; ++p)
    if (*p == '/' || *p == '\\') cut = p;
  if (cut && cut != copy) {
    const char kept = *cut;
    *cut = '\0';
    // An existing folder is not an error; the open below tells.
    if (!Tessaril::File::IsDirectory(copy)) (void)Tessaril::File::CreateDirectoryEx(copy, true, false);
    *cut = kept;
  }
  if (!ZFileOpenDiskIOUnit(copy, flags & (kZFileDiskReplace | kZFileDiskLock), out) || !*out) {
    *out = nullptr;
    ZFileSetLastError(ZFILE_ERROR_FILE_INVALID);
    return false;
  }
  return true;
}

// ---- Creating and writing --------------------------------------------------------

namespace {

bool CreateFile(HZArchive handle, const char* name, uint32_t size, uint32_t flags, HZFile** out) {
  if (out) *out = nullptr;
  if (!out || !name || std::strpbrk(name, "\r\n")) return false;

  if (flags & ZFILE_CREATE_DISK_FILE) {
    char path[kZFilePathSize];
    if (!BasePathOf(name, path)) {
      Fail(ZFILE_ERROR_BAD_PATHNAME, "ZFileCreateFile - ZFILE_ERROR_BAD_PATHNAME");
      return false;
    }
    return ZFileCreateDiskFile(path, flags, out);
  }

  Target target(handle);
  ZFileArchiveObject* given = target.Given();
  if (!given) {
    ZFileSetLastError(ZFILE_ERROR_INVALID_HANDLE);
    return false;
  }
  if (given->IsFolderArchive()) {
    char path[kZFilePathSize];
    if (!ZFileMakeFolderFilePath(given, name, path, sizeof path)) {
      Fail(ZFILE_ERROR_BAD_PATHNAME, "ZFileCreateFile - ZFILE_ERROR_BAD_PATHNAME");
      return false;
    }
    return ZFileCreateDiskFile(path, flags, out);
  }
  if (!target.Resolve(name)) {
    Fail(ZFILE_ERROR_BAD_PATHNAME, "ZFileCreateFile - ZFILE_ERROR_BAD_PATHNAME");
    return false;
  }
  // The write-back makes these itself: a caller's file of that name would
  // shadow or replace the archive's own.
  if (ZFileIsSpecialFileName(target.name)) {
    ZFileReportError(ZFILE_ERROR_FILE_INVALID, ZFileMessages::kCreateFileReservedName, target.name);
    return false;
  }
  ZFileArchiveObject* archive = target.tables;
  const uint32_t stackFlags = flags & ZFILE_CREATE_STACK_FLAGS;
  uint32_t blockFlags = flags & ~(ZFILE_CREATE_STACK_FLAGS | ZFILE_CREATE_REPLACE);
  if (!PrepareOrFail(archive, "ZFileCreateFile - archive cannot be written")) return false;
  // With only the extended tables in memory there is no hash table to insert into.
  if (archive->hashTable.empty()) {
    Fail(ZFILE_ERROR_FILE_INVALID, ZFileMessages::kCreateFileInvalid);
    return false;
  }
  const char* tableName = target.name;
  if (flags & ZFILE_CREATE_REPLACE) {
    (void)archive->RemoveFile(tableName);
  } else if (ZFileFindHashEntry(tableName, archive->hashTable.data(), static_cast<uint32_t>(archive->hashTable.size()),
                                0, 0, false) >= 0) {
    Fail(ZFILE_ERROR_FILE_INVALID, ZFileMessages::kCreateFileInvalid);
    return false;
  }
  if (!archive->ReserveSpace(size)) {
    Fail(ZFILE_ERROR_FILE_INVALID, ZFileMessages::kCreateFileInvalid);
    return false;
  }
  if (archive->blocks.size() >= ZFILE_HASH_ENTRY_DELETED) {
    archive->ReleaseReservedSpace(size);
    Fail(ZFILE_ERROR_FILE_INVALID, ZFileMessages::kCreateFileInvalid);
    return false;
  }
  if ((blockFlags & ZFILE_FLAG_COMPRESS) && !(blockFlags & ZFILE_FLAG_SINGLE_UNIT))
    blockFlags |= ZFILE_FLAG_SECTORED_NEW;
  ZFileBlockRecord record{};
  record.position = kUnplaced;
  record.fileSize = size;
  record.flags = blockFlags;
  const uint32_t blockIndex = static_cast<uint32_t>(archive->blocks.size());
  const int32_t slot = InsertHashEntry(archive, tableName, record, blockIndex);
  if (slot < 0) {
    archive->ReleaseReservedSpace(size);
    return false;
  }
  if (size == 0 || !(blockFlags & ZFILE_FLAG_COMPRESS_MASK)) {
    record.flags &= ~ZFILE_FLAG_SINGLE_UNIT;
    archive->blocks[blockIndex].flags = record.flags;
  }
  // Named before the stack is made: once made, the file is the caller's,
  // and a name that could not be kept would lose it at the write-back.
  const bool known = archive->KnowsName(tableName);
  const int before = ZFileGetLastError();
  ZFileSetLastError(0);  // a lack of memory below is told apart by its code
  HZFile* file = nullptr;
  bool made = false;
  try {
    archive->AddKnownName(tableName);
    made = ZFileCreateFileStack(tableName, archive, stackFlags, &record, static_cast<int32_t>(blockIndex), size,
                                &file) &&
           file;
  } catch (const std::bad_alloc&) {
    if (!known) archive->RemoveKnownName(tableName);
    UndoInsertion(archive, slot, blockIndex);
    archive->ReleaseReservedSpace(size);
    throw;
  }
  if (!made) {
    if (!known) archive->RemoveKnownName(tableName);
    UndoInsertion(archive, slot, blockIndex);
    archive->ReleaseReservedSpace(size);
    if (ZFileGetLastError() != ZFILE_ERROR_NOT_ENOUGH_MEMORY)
      Fail(ZFILE_ERROR_FILE_INVALID, ZFileMessages::kCreateFileInvalid);
    return false;
  }
  ZFileSetLastError(before);
  *out = file;
  return true;
}

}  // namespace

bool ZFileCreateFile(HZArchive handle, const char* name, uint32_t size, uint32_t flags, HZFile** out) {
  if (out) *out = nullptr;
  return System_Kavex::ZFileGuardMemory("ZFileCreateFile", false,
                                        [&] { return CreateFile(handle, name, size, flags, out); });
}

bool ZFileWriteFile(HZFile* file, const void* buffer, uint32_t count) {
  return System_Kavex::ZFileGuardMemory("ZFileWriteFile", false, [&] {
    const int64_t position = HZFile::GetPosition(file);
    if (position < 0 || (count && !buffer)) return false;
    if (!HZFile::Write(file, buffer, position, count)) return false;
    // The archive-file layer moves its position itself; other streams do not.
    (void)HZFile::SetPosition(file, position + count);
    return true;
  });
}

bool ZFileCreateDeleteMarker(HZArchive handle, const char* name) {
  bool hasStorage = false;
  if (!ZFileArchiveHasStorage(&hasStorage, handle) || !hasStorage) return false;
  HZFile* file = nullptr;
  if (!ZFileCreateFile(handle, name, 0, 0, &file)) return false;
  file->unit->entry.flags |= ZFILE_FLAG_EXISTS | ZFILE_FLAG_DELETE_MARKER;
  const bool stored = StoreUnitEntry(file);
  // Closing stores the entry again, marker bits and all.
  return HZFile::Release(file) && stored;
}

namespace {

int DeleteFile(HZArchive handle, const char* name, uint32_t flags) {
  if ((handle.IsNull() && !(flags & ZFILE_LOOKUP_NO_ARCHIVES)) || (flags & ZFILE_LOOKUP_DISK_LEAF) || !name) {
    ZFileSetLastError(ZFILE_ERROR_INVALID_PARAMETER);
    return 0;
  }
  HZArchive found;
  ZFileArchiveObject* holder = nullptr;
  // Released however the lookup ends, a throw included.
  struct HolderRelease {
    ZFileArchiveObject*& holder;
    ~HolderRelease() {
      if (holder) (void)holder->Release();
    }
  } release{holder};
  char diskPath[kZFilePathSize];
  int32_t index = -1;
  const int code = GetFileBlockEntry(name, nullptr, handle, flags, &found, &holder, &index, diskPath, -1);
  int result = 0;
  switch (code) {
    case ZFILE_LOOKUP_IN_TABLES: {
      bool removed = false;
      {
        Target target(found);
        if (target.Resolve(name)) {
          ZFileArchiveObject* archive = target.tables;
          removed = (PrepareOrFail(archive, nullptr) || archive->IsCache()) && archive->RemoveFile(target.name);
          if (!removed && ZFileGetLastError() != ZFILE_ERROR_DISK_FULL &&
              ZFileGetLastError() != ZFILE_ERROR_NOT_ENOUGH_MEMORY)
            ZFileSetLastError(ZFILE_ERROR_ARCHIVE_READ_ONLY);
        } else {
          ZFileSetLastError(ZFILE_ERROR_ARCHIVE_READ_ONLY);
        }
      }
      result = removed ? 1 : 0;
      break;
    }
    case ZFILE_LOOKUP_IN_FOLDER:
    case ZFILE_LOOKUP_ON_DISK:
      // The folder lookup made a safe path; a name taken as a disk path must
      // stay below the folder it is relative to.
      if ((code == ZFILE_LOOKUP_IN_FOLDER || ZFileFolderNameIsSafe(name)) && Tessaril::File::Delete(diskPath)) {
        result = 2;
      } else {
        ZFileSetLastError(ZFILE_ERROR_ARCHIVE_READ_ONLY);
      }
      break;
    default:
      ZFileSetLastError(ZFILE_ERROR_FILE_NOT_FOUND);
      break;
  }
  return result;
}

}  // namespace

int ZFileDeleteFile(HZArchive handle, const char* name, uint32_t flags) {
  return System_Kavex::ZFileGuardMemory("ZFileDeleteFile", 0, [&] { return DeleteFile(handle, name, flags); });
}

// ---- Copies ------------------------------------------------------------------------

bool ZFileCopyFileAttributes(HZFile* destination, HZFile* source) {
  IOUnit* to = destination ? destination->unit : nullptr;
  IOUnit* from = source ? source->unit : nullptr;
  if (!to || !from) return false;
  ZFileBlockRecord& entry = to->entry;
  const ZFileBlockRecord& original = from->entry;
  entry.storedSize = original.storedSize;
  entry.fileSize = original.fileSize;
  entry.crc32 = original.crc32;
  std::memcpy(entry.md5, original.md5, sizeof entry.md5);
  entry.fileTime = original.fileTime;
  // The copy exists once its bytes are written.
  entry.flags = (original.flags & ~ZFILE_FLAG_EXISTS) | (entry.flags & ZFILE_FLAG_EXISTS);
  entry.mark = original.mark;
  entry.deltaFlag = original.deltaFlag;
  return StoreUnitEntry(destination);
}

namespace System_Kavex {

bool CopyFileFast(HZFile* source, const char* name, HZArchive destination, uint32_t flags) {
  const HZArchive sourceHandle = HZFile::GetOwnerArchive(source);
  if (sourceHandle.IsNull()) {
    Say("System_Kavex::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n");
    Fail(ZFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast - ZFILE_ERROR_NOT_ARCHIVE");
    return false;
  }
  const int64_t stored = HZFile::GetFileCompressedSize(source);
  if (stored < 0 || static_cast<uint64_t>(stored) >= kFourGiB) {
    Say("System_Kavex::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n");
    Fail(ZFILE_ERROR_INVALID_HANDLE, ZFileMessages::kCopyFileFastInvalidHandle);
    return false;
  }
  // A reference, not the lock: the copy's writes may wait for a placement
  // whose writer needs the lock of its own archive.
  ZFileArchiveRef sourceArchive(sourceHandle);
  if (!sourceArchive) {
    Fail(ZFILE_ERROR_NOT_ARCHIVE, "System_Kavex::CopyFileFast - ZFILE_ERROR_NOT_ARCHIVE");
    return false;
  }
  ZFileArchiveObject* sourceObject = ZFileArchiveObjectOf(sourceArchive.Get());
  const uint64_t position = static_cast<uint64_t>(HZFile::GetFileOffset(source));

  uint32_t saved = 0;
  if (!ZFileGetChecksumFlags(&saved, destination)) {
    Say("System_Kavex::CopyFileFast: ZFileGetChecksumFlags() failed\n");
    Fail(ZFILE_ERROR_NOT_ARCHIVE, "System_Kavex::CopyFileFast - ZFILE_ERROR_NOT_ARCHIVE");
    return false;
  }
  // The stored bytes carry the source's checksums: none are made for the
  // copy. The flags come back on every way out.
  ZFileChecksumFlagsGuard restore(destination, saved);
  if (!ZFileSetChecksumFlags(destination, 0)) {
    Say("System_Kavex::CopyFileFast: ZFileSetChecksumFlags() failed\n");
    Fail(ZFILE_ERROR_NOT_ARCHIVE, "System_Kavex::CopyFileFast - ZFILE_ERROR_NOT_ARCHIVE");
    return false;
  }
  HZFile* file = nullptr;
  const uint32_t createFlags = flags & ~(ZFILE_FLAG_COMPRESS | ZFILE_FLAG_SINGLE_UNIT);
  if (!ZFileCreateFile(destination, name, static_cast<uint32_t>(stored), createFlags, &file)) {
    Say("System_Kavex::CopyFileFast: ZFileCreateFile() failed\n");
    Fail(ZFILE_ERROR_CANNOT_CREATE_COPY_FILE, ZFileMessages::kCopyFastCannotCreate);
    return false;
  }
  if (!ZFileCopyFileAttributes(file, source)) {
    Say("System_Kavex::CopyFileFast: Write() failed\n");
    Fail(ZFILE_ERROR_COPY_WRITE_FAILED, ZFileMessages::kCopyFastWriteFailed);
    DropCopy(file, destination, name, flags);
    return false;
  }
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(stored, kCopyChunk)));
  for (uint64_t offset = 0; offset < static_cast<uint64_t>(stored);) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(stored) - offset, kCopyChunk));
    if (!ZFileReadArchiveBytes(sourceObject, position + offset, chunk.data(), n)) {
      Say("System_Kavex::CopyFileFast: Read() failed\n");
      Fail(ZFILE_ERROR_COPY_READ_FAILED, ZFileMessages::kCopyFastReadFailed);
      DropCopy(file, destination, name, flags);
      return false;
    }
    if (!HZFile::Write(file, chunk.data(), static_cast<int64_t>(offset), n)) {
      Say("System_Kavex::CopyFileFast: Write() failed\n");
      Fail(ZFILE_ERROR_COPY_WRITE_FAILED, ZFileMessages::kCopyFastWriteFailed);
      DropCopy(file, destination, name, flags);
      return false;
    }
    offset += n;
  }
  if (!HZFile::Flush(file)) {
    Say("System_Kavex::CopyFileFast: Release() failed\n");
    Fail(ZFILE_ERROR_COPY_CLOSE_FAILED, ZFileMessages::kCopyFastCloseFailed);
    DropCopy(file, destination, name, flags);
    return false;
  }
  if (!HZFile::Release(file)) {
    Say("System_Kavex::CopyFileFast: Release() failed\n");
    Fail(ZFILE_ERROR_COPY_CLOSE_FAILED, ZFileMessages::kCopyFastCloseFailed);
    DropCopy(nullptr, destination, name, flags);
    return false;
  }
  return true;
}

}  // namespace System_Kavex

bool InternalCopyFileSlow(HZFile* source, const char* name, HZArchive destination, uint32_t flags, uint64_t start) {
  const int64_t size = HZFile::GetSize(source);
  if (size < 0) return false;
  if (static_cast<uint64_t>(size) >= kFourGiB) {
    Say("InternalCopyFileSlow: source file is too large\n");
    Fail(ZFILE_ERROR_FILE_INVALID, ZFileMessages::kCopySlowFileInvalid);
    return false;
  }
  const uint64_t end = static_cast<uint64_t>(size);
  // The copy holds the bytes from start on: announced as such, its
  // reservation is exactly what it takes.
  const uint32_t copySize = static_cast<uint32_t>(start < end ? end - start : 0);
  HZFile* file = nullptr;
  if (!ZFileCreateFile(destination, name, copySize, flags, &file)) {
    Say("InternalCopyFileSlow: ZFileCreateFile() failed\n");
    Fail(ZFILE_ERROR_CANNOT_CREATE_COPY_FILE, ZFileMessages::kCopySlowCannotCreate);
    return false;
  }
  uint8_t inlineBuffer[kInlineCopyBuffer];
  std::vector<uint8_t> heap;
  uint8_t* buffer = inlineBuffer;
  if (copySize > kInlineCopyBuffer) {
    heap.resize(std::min<uint32_t>(copySize, kCopyChunk));
    buffer = heap.data();
  }
  for (uint64_t offset = start; offset < end;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - offset, kCopyChunk));
    uint32_t got = 0;
    if (!HZFile::Read(source, buffer, static_cast<int64_t>(offset), n, &got) || got != n) {
      Say("InternalCopyFileSlow: Read() failed\n");
      Fail(ZFILE_ERROR_COPY_READ_FAILED, ZFileMessages::kCopySlowReadFailed);
      DropCopy(file, destination, name, flags);
      return false;
    }
    if (!HZFile::Write(file, buffer, static_cast<int64_t>(offset - start), n)) {
      Say("InternalCopyFileSlow: Write() failed\n");
      Fail(ZFILE_ERROR_COPY_WRITE_FAILED, ZFileMessages::kCopySlowWriteFailed);
      DropCopy(file, destination, name, flags);
      return false;
    }
    offset += n;
  }
  if (!HZFile::Flush(file) || !HZFile::Release(file)) {
    Say("InternalCopyFileSlow: Release() failed\n");
    Fail(ZFILE_ERROR_COPY_CLOSE_FAILED, ZFileMessages::kCopySlowCloseFailed);
    DropCopy(nullptr, destination, name, flags);
    return false;
  }
  return true;
}

bool ZFileCopyFile(HZFile* source, HZArchive destination, const char* name, uint32_t flags, uint64_t start) {
  if (!(flags & ZFILE_CREATE_DISK_FILE) && ZFileCanCopyFileFast(source, destination, flags, start) &&
      System_Kavex::CopyFileFast(source, name, destination, flags))
    return true;
  return InternalCopyFileSlow(source, name, destination, flags, start);
}

bool ZFileCopyFileFastOnly(HZFile* source, HZArchive destination, const char* name, uint32_t flags, uint64_t start) {
  return !(flags & ZFILE_CREATE_DISK_FILE) && ZFileCanCopyFileFast(source, destination, flags, start) &&
         System_Kavex::CopyFileFast(source, name, destination, flags);
}

// ---- Compressor streams --------------------------------------------------------------

bool ZFileOpenKavexCompressor(HZArchive handle, uint32_t size, uint32_t flags, HZFile** out) {
  if (out) *out = nullptr;
  if (!out) return false;
  flags = (flags & ~(ZFILE_CREATE_REPLACE | ZFILE_CREATE_DISK_FILE)) | kZFileOpenWrite;
  const uint32_t stackFlags = flags & ZFILE_CREATE_STACK_FLAGS;
  uint32_t blockFlags = flags & ~ZFILE_CREATE_STACK_FLAGS;
  if ((blockFlags & ZFILE_FLAG_COMPRESS) && !(blockFlags & ZFILE_FLAG_SINGLE_UNIT))
    blockFlags |= ZFILE_FLAG_SECTORED_NEW;
  ZFileBlockRecord record{};
  record.position = kUnplaced;
  record.fileSize = size;
  record.flags = blockFlags;
  bool opened = false;
  {
    ZFileArchiveLock archive(handle);
    opened = archive && ZFileOpenCompressorStack(archive.Get(), &record, stackFlags, out) && *out;
  }
  if (!opened) {
    ZFileSetLastError(ZFILE_ERROR_FILE_INVALID);
    ZFileReportError(ZFILE_ERROR_FILE_INVALID, "%s", ZFileMessages::kOpenCompressorFileInvalid);
    return false;
  }
  return true;
}
