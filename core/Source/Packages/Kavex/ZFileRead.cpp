// Finding and reading files: GetFileBlockEntry (the one lookup behind every
// name-based call), opening a found file on its stack, reads with their
// retries, positions and sizes, the existence queries, the list of open
// archives, the whole-file load and the accessors of an open file.
//
// Lock order: an archive searched is locked before the parent whose tables a
// view reads, and no lookup holds two unrelated archives' locks at once, so
// lookups on many threads cannot deadlock one another.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Memory.h"
#include "Tessaril/String.h"
#include "ZFileArchiveObject.h"
#include "ZFileIOHandler.h"
#include "ZFileMemoryGuard.h"

namespace {

constexpr int kErrorStackFailed = 104;
constexpr int kErrorNotUsable = ZFILE_ERROR_FILE_INVALID;
constexpr const char kNullArchiveHandle[] = "%s - Null archive handle";
constexpr const char kOpenFileFailed[] = "ZFileOpenFileEx - %s";
constexpr const char kReadFailedInArchive[] = "ZFileReadFile - %s - %s";
constexpr const char kReadFailed[] = "ZFileReadFile - %s";

// Sleeps after the failed retries of a read, in turn.
constexpr uint32_t kRetryDelays[] = {100, 200, 500, 1000, 1000};

// First block of a whole-file load; it doubles as the data arrives.
constexpr uint32_t kLoadFirstBlock = 1u << 20;

thread_local uint8_t t_lastChanceRead = 0;

void DefaultSleep(uint32_t milliseconds) { (void)Tessaril::Thread::Sleep(milliseconds); }
bool DefaultTryRepair(HZFile* file) { return HZFile::TryRepair(file); }

std::atomic<void (*)(uint32_t)> g_sleep{nullptr};
std::atomic<bool (*)(HZFile*)> g_tryRepair{nullptr};

void RetrySleep(uint32_t milliseconds) {
  void (*sleep)(uint32_t) = g_sleep.load(std::memory_order_acquire);
  (sleep ? sleep : DefaultSleep)(milliseconds);
}

bool RetryMayHelp(HZFile* file) {
  bool (*tryRepair)(HZFile*) = g_tryRepair.load(std::memory_order_acquire);
  return (tryRepair ? tryRepair : DefaultTryRepair)(file);
}

bool DigestGiven(const uint8_t* digest) {
  if (!digest) return false;
  for (size_t i = 0; i < ZFILE_MD5_SIZE; ++i)
    if (digest[i]) return true;
  return false;
}

bool IsFile(const char* path) { return Tessaril::File::GetPathKind(path) == Tessaril::File::kPathFile; }

// A name as a disk path: unchanged when absolute, else joined to the base
// path; false when it does not fit.
bool DiskPathOf(const char* name, char* out) {
  if (Tessaril::File::IsAbsolutePath(name)) {
    const size_t length = std::strlen(name);
    if (length >= kZFilePathSize) return false;
    std::memcpy(out, name, length + 1);
    return true;
  }
  char base[kZFilePathSize];
  ZFileGetBasePath(base, sizeof base);
  const size_t baseLength = std::strlen(base);
  const size_t nameLength = std::strlen(name);
  if (baseLength + nameLength >= kZFilePathSize) return false;
  char joined[kZFilePathSize];
  std::memcpy(joined, base, baseLength);
  std::memcpy(joined + baseLength, name, nameLength + 1);
  return Tessaril::File::MakeAbsolutePath(joined, out, kZFilePathSize);
}

// The disk checks of flags 0x2 (the last part of the name in the base path)
// and 0x1 (the name itself); true with the path in out (260 bytes).
bool FindDiskFile(const char* name, uint32_t flags, char* out) {
  if (flags & ZFILE_LOOKUP_DISK_LEAF) {
    const char* leaf = name;
    for (const char* p = name; *p; ++p)
      if (*p == '/' || *p == '\\') leaf = p + 1;
    if (*leaf && !Tessaril::File::IsAbsolutePath(leaf) && DiskPathOf(leaf, out) && IsFile(out)) return true;
  }
  if (flags & ZFILE_LOOKUP_DISK_PATH) {
    if (DiskPathOf(name, out) && IsFile(out)) return true;
  }
  out[0] = '\0';
  return false;
}

bool GetBlockRecord(ZFileArchiveObject* archive, uint32_t index, ZFileBlockRecord* record) {
  if (archive->bet) return archive->bet->GetRecord(index, record);
  if (index >= archive->blocks.size()) return false;
  *record = archive->blocks[index];
  return true;
}

// The block index of a content digest in an archive with loaded tables: the
// first file of that digest at or after the hint, else the last one before
// it; -1 when none.
int32_t FindDigest(ZFileArchiveObject* archive, const uint8_t* digest, int32_t hint) {
  archive->BuildContentIndex();
  ZFileArchiveObject::Digest key;
  std::memcpy(key.data(), digest, ZFILE_MD5_SIZE);
  const auto found = archive->contentIndex.find(key);
  if (found == archive->contentIndex.end()) return -1;
  const int32_t first = static_cast<int32_t>(found->second);
  if (hint < 0 || first >= hint) return first;
  // The index keeps one file per digest; others of the same content are
  // found by their records.
  const uint32_t count = archive->bet ? archive->bet->FileCount() : static_cast<uint32_t>(archive->blocks.size());
  int32_t last = first;
  for (uint32_t i = static_cast<uint32_t>(first) + 1; i < count; ++i) {
    ZFileBlockRecord record;
    if (!GetBlockRecord(archive, i, &record) || !(record.flags & ZFILE_FLAG_EXISTS) ||
        std::memcmp(record.md5, digest, ZFILE_MD5_SIZE) != 0)
      continue;
    if (static_cast<int32_t>(i) >= hint) return static_cast<int32_t>(i);
    last = static_cast<int32_t>(i);
  }
  return last;
}

// Reads a special file ("(listfile)", "(attributes)") through its own stack
// while the tables load (archive lock held), so that those files may be
// stored in any form a file can take. The buffer grows as the data arrives.
bool LoadSpecialFile(ZFileArchiveObject* archive, const char* name, std::vector<uint8_t>* out, bool* absent) {
  *absent = false;
  out->clear();
  const int32_t index = ZFileFindBlockIndex(archive, name);
  ZFileBlockRecord record;
  if (index < 0 || !GetBlockRecord(archive, static_cast<uint32_t>(index), &record) ||
      !(record.flags & ZFILE_FLAG_EXISTS) || (record.flags & ZFILE_FLAG_DELETE_MARKER)) {
    *absent = true;
    return false;
  }
  if (record.fileSize > UINT32_MAX) return false;
  HZFile* file = nullptr;
  if (!ZFileOpenFileExStack(name, archive, HZArchive(), &record, index, 0, &file) || !file) return false;
  // Read-only: nothing to finish at close. Released also when the buffer's
  // growth throws.
  System_Kavex::ZFileScopedRelease<HZFile, HZFile::Release> held(file);
  constexpr uint32_t kPieceSize = 65536;
  bool ok = true;
  while (ok && out->size() < record.fileSize) {
    const size_t have = out->size();
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kPieceSize, record.fileSize - have));
    out->resize(have + want);
    uint32_t got = 0;
    ok = HZFile::Read(file, out->data() + have, static_cast<int64_t>(have), want, &got) && got == want;
  }
  if (!ok) out->clear();
  return ok;
}

// The table loading reads its special files through the read path once
// this module is part of the program.
[[maybe_unused]] const bool g_loaderInstalled = (ZFileSetSpecialFileLoader(LoadSpecialFile), true);

// Calls visit with the handle of every slot in use that holds an archive.
// Only the slots marked in use are read.
template <typename Visit>
void ForEachOpenHandle(Visit visit) {
  ZFileGlobals* globals = ZFileGlobals::Get();
  for (uint32_t word = 0; word < kZFileSlotCount / 64; ++word) {
    for (uint64_t bits = globals->usedSlots[word].load(std::memory_order_acquire); bits; bits &= bits - 1) {
      const ArchiveSlot& slot = globals->slots[word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits))];
      const uint64_t value = slot.handle.load(std::memory_order_acquire);
      if (value == 0 || slot.archive.load(std::memory_order_acquire) == nullptr) continue;
      visit(value);
    }
  }
}

// The handles of the open archives, highest first; their number.
uint32_t ListOpenHandles(uint64_t values[kZFileSlotCount]) {
  uint32_t count = 0;
  ForEachOpenHandle([&](uint64_t value) { values[count++] = value; });
  std::sort(values, values + count, [](uint64_t a, uint64_t b) { return a > b; });
  return count;
}

// One lookup's request and what it found.
struct Lookup {
  const char* name;
  const uint8_t* digest;        // null when looking up by name only
  uint32_t flags;
  int64_t expectedStoredSize;   // below 0: any
  int32_t hint;                 // digest hint; -1 none

  int code = ZFILE_LOOKUP_NOT_FOUND;
  HZArchive found;                        // the archive searched when it answered
  ZFileArchiveObject* answering = nullptr;  // referenced: holds the entry or folder
  int32_t blockIndex = -1;
  ZFileBlockRecord record = {};
  char diskPath[kZFilePathSize];  // written with ZFILE_LOOKUP_ON_DISK and _IN_FOLDER, read only then
};

// The entry at index of an archive with loaded tables (archive lock held).
int CheckEntry(ZFileArchiveObject* tables, int32_t index, Lookup* lookup) {
  ZFileBlockRecord record;
  if (index < 0 || !GetBlockRecord(tables, static_cast<uint32_t>(index), &record)) return ZFILE_LOOKUP_NOT_FOUND;
  if (lookup->digest && std::memcmp(lookup->digest, record.md5, ZFILE_MD5_SIZE) != 0) return ZFILE_LOOKUP_NOT_FOUND;
  if (!(record.flags & ZFILE_FLAG_EXISTS)) return ZFILE_LOOKUP_NOT_FOUND;
  if (lookup->expectedStoredSize >= 0 && static_cast<uint64_t>(lookup->expectedStoredSize) != record.storedSize)
    return ZFILE_LOOKUP_NOT_FOUND;
  lookup->record = record;
  lookup->blockIndex = index;
  return (record.flags & ZFILE_FLAG_DELETE_MARKER) ? ZFILE_LOOKUP_DELETE_MARKER : ZFILE_LOOKUP_IN_TABLES;
}

// Looks a name or digest up in the tables of an archive (its lock held);
// `hash`, when given, is the name's.
int SearchTables(ZFileArchiveObject* tables, const char* name, const ZFileNameHash* hash, Lookup* lookup) {
  if (!InitializeTables(tables)) return ZFILE_LOOKUP_NOT_FOUND;
  int32_t index = -1;
  if (lookup->digest) index = FindDigest(tables, lookup->digest, lookup->hint);
  if (index < 0 && name && *name)
    index = hash ? ZFileFindBlockIndex(tables, name, *hash) : ZFileFindBlockIndex(tables, name);
  return CheckEntry(tables, index, lookup);
}

// Searches one archive; on a hit fills the lookup's outputs (the answering
// archive with a new reference).
int SearchArchive(ZFileArchiveObject* archive, Lookup* lookup) {
  if (!(lookup->flags & ZFILE_LOOKUP_CLOSED_ARCHIVES) && archive->OpenCount.load() <= 0)
    return ZFILE_LOOKUP_NOT_FOUND;
  const char* name = lookup->name ? lookup->name : "";
  // The name's hashes are made before the lock: the threads that open files
  // of one archive wait for each other only for the probe.
  ZFileNameHash hash{};
  const bool hashed = *name != 0;
  if (hashed) hash = ZFileHashNameForTable(name);
  // Every field of the object is read under its lock (a writer may grow the
  // hash table meanwhile, and the tables load on first use).
  Tessaril::Lock::ScopedMutex lock(&archive->archiveLock);

  if (archive->IsFolderArchive()) {
    if (!*name) return ZFILE_LOOKUP_NOT_FOUND;
    char path[kZFilePathSize];
    if (!ZFileMakeFolderFilePath(archive, name, path, sizeof path) || !IsFile(path)) return ZFILE_LOOKUP_NOT_FOUND;
    Tessaril::String::Copy(lookup->diskPath, path, sizeof lookup->diskPath);
    archive->AddRef();
    lookup->answering = archive;
    lookup->found = archive->handle;
    return ZFILE_LOOKUP_IN_FOLDER;
  }

  char prefixed[kZFilePathSize];
  const char* tableName = name;
  if (archive->IsView() && *name) {
    Tessaril::String::Copy(prefixed, archive->basePath, sizeof prefixed);
    const size_t wanted = std::strlen(archive->basePath) + std::strlen(name);
    if (Tessaril::String::Append(prefixed, name, sizeof prefixed) != wanted) return ZFILE_LOOKUP_NOT_FOUND;
    tableName = prefixed;
    char path[kZFilePathSize];
    if ((lookup->flags & ZFILE_LOOKUP_DISK_PATH) && DiskPathOf(prefixed, path) && IsFile(path)) {
      Tessaril::String::Copy(lookup->diskPath, path, sizeof lookup->diskPath);
      return ZFILE_LOOKUP_ON_DISK;
    }
  }

  int code;
  ZFileArchiveObject* tables = archive;
  ZFileArchiveRef parentRef;
  if (archive->IsView()) {
    if (!parentRef.Set(archive->parent)) return ZFILE_LOOKUP_NOT_FOUND;
    parentRef.Lock();
    tables = ZFileArchiveObjectOf(parentRef.Get());
  }
  // A view's tables know the name under its base path: hashed here.
  code = SearchTables(tables, tableName, hashed && tableName == name ? &hash : nullptr, lookup);
  if (code == ZFILE_LOOKUP_IN_TABLES || code == ZFILE_LOOKUP_DELETE_MARKER) {
    tables->AddRef();
    lookup->answering = tables;
    lookup->found = archive->handle;
  }
  return code;
}

void RunLookup(HZArchive handle, Lookup* lookup) {
  ZFileArchiveRef given;
  if (!handle.IsNull() && !given.Set(handle)) {
    ZFileReportThreadError(0, kNullArchiveHandle, "GetFileBlockEntry");
    return;
  }
  if ((lookup->flags & (ZFILE_LOOKUP_DISK_PATH | ZFILE_LOOKUP_DISK_LEAF)) &&
      FindDiskFile(lookup->name ? lookup->name : "", lookup->flags, lookup->diskPath)) {
    lookup->code = ZFILE_LOOKUP_ON_DISK;
    return;
  }
  if (lookup->flags & ZFILE_LOOKUP_NO_ARCHIVES) return;

  if (given && !(lookup->flags & ZFILE_LOOKUP_AFTER_ARCHIVE)) {
    lookup->code = SearchArchive(ZFileArchiveObjectOf(given.Get()), lookup);
    return;
  }
  uint64_t handles[kZFileSlotCount];  // not HZArchive: its constructor would clear all 256
  const uint32_t count = ListOpenHandles(handles);
  uint32_t start = 0;
  if (given) {
    while (start < count && handles[start] != handle.Value()) ++start;
    if (start == count) return;  // the given archive is not listed: nothing comes after it
    ++start;
  }
  ZFileArchiveRef current;
  for (uint32_t i = start; i < count; ++i) {
    if (!current.Set(HZArchive::FromValue(handles[i]))) continue;  // closed meanwhile
    lookup->code = SearchArchive(ZFileArchiveObjectOf(current.Get()), lookup);
    if (lookup->code != ZFILE_LOOKUP_NOT_FOUND) return;
  }
}

}  // namespace

int GetFileBlockEntry(const char* name, const uint8_t* digest, HZArchive archive, uint32_t flags,
                      HZArchive* foundArchive, ZFileArchiveObject** answering, int32_t* blockIndex, char* diskPath,
                      int64_t expectedStoredSize, ZFileBlockRecord* record) {
  Lookup lookup;
  lookup.name = name;
  lookup.digest = DigestGiven(digest) ? digest : nullptr;
  lookup.flags = flags;
  lookup.expectedStoredSize = expectedStoredSize;
  lookup.hint = blockIndex ? *blockIndex : -1;
  if (foundArchive) *foundArchive = HZArchive();
  if (answering) *answering = nullptr;
  if (blockIndex) *blockIndex = -1;
  if (diskPath) diskPath[0] = '\0';
  if (record) *record = ZFileBlockRecord();

  // Every reference and lock of a lookup is held by its owner: a lookup
  // whose table loading runs out of memory finds nothing and holds nothing.
  if (!System_Kavex::ZFileGuardMemory("GetFileBlockEntry", false, [&] {
        RunLookup(archive, &lookup);
        return true;
      })) {
    lookup.code = ZFILE_LOOKUP_NOT_FOUND;
    if (lookup.answering) (void)lookup.answering->Release();
    lookup.answering = nullptr;
  }

  if (diskPath && (lookup.code == ZFILE_LOOKUP_ON_DISK || lookup.code == ZFILE_LOOKUP_IN_FOLDER))
    Tessaril::String::Copy(diskPath, lookup.diskPath, kZFilePathSize);
  if (lookup.answering) {
    if (foundArchive) *foundArchive = lookup.found;
    if (blockIndex && lookup.code != ZFILE_LOOKUP_IN_FOLDER) *blockIndex = lookup.blockIndex;
    if (record && lookup.code != ZFILE_LOOKUP_IN_FOLDER) *record = lookup.record;
    if (answering) {
      *answering = lookup.answering;
    } else {
      (void)lookup.answering->Release();
    }
  }
  return lookup.code;
}

// ---- Opening ---------------------------------------------------------------

namespace {

// Builds the stack of a file found in the tables of `holder` (code 1 of
// the lookup); `found` is the archive searched. 0 on failure, with *error.
int OpenInTables(const char* name, ZFileArchiveObject* holder, HZArchive found, const ZFileBlockRecord& record,
                 int32_t index, uint32_t flags, HZFile** out, HZFile** file, int* error) {
  const bool usable = (record.flags & ZFILE_FLAG_EXISTS) &&
                      ((record.flags & ZFILE_FLAG_TRANSFORM_MASK) || record.storedSize == record.fileSize);
  if (!usable) {
    *error = kErrorNotUsable;
    return 0;
  }
  const HZArchive owner = found != holder->handle ? found : HZArchive();
  // A stack that lacked memory says so: its code is kept.
  const int before = ZFileGetLastError();
  ZFileSetLastError(0);
  if (!out || !ZFileOpenFileExStack(name, holder, owner, &record, index, flags, file) || !*file) {
    *error = ZFileGetLastError() == ZFILE_ERROR_NOT_ENOUGH_MEMORY ? ZFILE_ERROR_NOT_ENOUGH_MEMORY : kErrorStackFailed;
    return 0;
  }
  ZFileSetLastError(before);
  return 1;
}

// The end of an open: the file, or the failure's code and report.
int FinishOpen(const char* name, int result, int error, HZFile* file, HZFile** out) {
  if (result == 0) {
    if (file) (void)HZFile::Release(file);
    ZFileSetLastError(error);
    if (name && *name) ZFileReportError(error, kOpenFileFailed, name);
    return 0;
  }
  *out = file;
  return result;
}

int OpenFileEx(HZArchive archive, const char* name, const uint8_t* digest, uint32_t flags, HZFile** out,
               const int32_t* blockIndexHint, int64_t expectedStoredSize) {
  int32_t index = blockIndexHint ? *blockIndexHint : -1;
  HZArchive found;
  ZFileArchiveObject* holder = nullptr;
  char diskPath[kZFilePathSize];
  ZFileBlockRecord record;
  const int code = GetFileBlockEntry(name, digest, archive, flags, &found, &holder, &index, diskPath,
                                     expectedStoredSize, &record);
  HZFile* file = nullptr;
  int error = 0;
  int result = 0;
  switch (code) {
    case ZFILE_LOOKUP_IN_TABLES:
      result = OpenInTables(name, holder, found, record, index, flags, out, &file, &error);
      break;
    case ZFILE_LOOKUP_IN_FOLDER:
    case ZFILE_LOOKUP_ON_DISK:
      if (!out || !ZFileOpenPathIOUnit(diskPath, flags, nullptr, &file) || !file) {
        error = kErrorStackFailed;
        break;
      }
      result = 2;
      break;
    default:
      error = ZFILE_ERROR_FILE_NOT_FOUND;
      break;
  }
  if (holder) (void)holder->Release();
  return FinishOpen(name, result, error, file, out);
}

// The tables that answered for `archive` when they cannot change, held by
// the references given: a read-only archive's own, or those of the parent a
// view reads. Null when the name must be looked up again.
ZFileArchiveObject* StableTables(HZArchive archive, ZFileArchiveRef& searched, ZFileArchiveRef& parent) {
  if (!searched.Set(archive)) return nullptr;
  ZFileArchiveObject* tables = ZFileArchiveObjectOf(searched.Get());
  // As the lookup would: a closed archive or a folder answers nothing here.
  if (tables->OpenCount.load() <= 0 || tables->IsFolderArchive()) return nullptr;
  if (tables->IsView()) {
    if (!parent.Set(tables->parent)) return nullptr;
    tables = ZFileArchiveObjectOf(parent.Get());
  }
  return tables->IsWritable() || !tables->TablesLoaded() ? nullptr : tables;
}

}  // namespace

int ZFileOpenFileEx(HZArchive archive, const char* name, const uint8_t* digest, uint32_t flags, HZFile** out,
                    const int32_t* blockIndexHint, int64_t expectedStoredSize) {
  if (out) *out = nullptr;
  return System_Kavex::ZFileGuardMemory("ZFileOpenFileEx", 0, [&] {
    return OpenFileEx(archive, name, digest, flags, out, blockIndexHint, expectedStoredSize);
  });
}

int ZFileOpenFileExSimple(HZArchive archive, const char* name, uint32_t flags, HZFile** out) {
  return ZFileOpenFileEx(archive, name, nullptr, flags, out, nullptr, -1);
}

int ZFileOpenFoundFile(HZArchive archive, const char* name, const uint8_t* digest, uint32_t flags,
                       int32_t blockIndex, const ZFileBlockRecord& record, HZFile** out) {
  if (out) *out = nullptr;
  return System_Kavex::ZFileGuardMemory("ZFileOpenFoundFile", 0, [&] {
    ZFileArchiveRef searched, parent;
    ZFileArchiveObject* tables =
        archive.IsNull() || blockIndex < 0 ? nullptr : StableTables(archive, searched, parent);
    if (!tables) return OpenFileEx(archive, name, digest, flags, out, nullptr, -1);
    HZFile* file = nullptr;
    int error = 0;
    const int result = OpenInTables(name, tables, archive, record, blockIndex, flags, out, &file, &error);
    return FinishOpen(name, result, error, file, out);
  });
}

// ---- Reading ---------------------------------------------------------------

void ZFileSetReadRetryHooks(const ZFileReadRetryHooks* hooks) {
  g_sleep.store(hooks ? hooks->sleep : nullptr, std::memory_order_release);
  g_tryRepair.store(hooks ? hooks->tryRepair : nullptr, std::memory_order_release);
}

void ZFileSetLastChanceRead(bool raised) { t_lastChanceRead = raised ? 1 : 0; }
bool ZFileGetLastChanceRead() { return t_lastChanceRead != 0; }

namespace {

bool ReadFile(HZFile* file, void* buffer, uint32_t count, uint32_t* done) {
  const int64_t position = HZFile::GetPosition(file);
  const int64_t size = HZFile::GetSize(file);
  if (position >= size) {
    ZFileSetLastError(ZFILE_ERROR_END_OF_FILE);
    if (!done) return false;
    *done = 0;
    return true;
  }

  uint32_t got = 0;
  bool ok = HZFile::Read(file, buffer, position, count, &got);
  if (!ok) {
    if (RetryMayHelp(file)) {
      for (size_t attempt = 0; attempt < sizeof kRetryDelays / sizeof kRetryDelays[0]; ++attempt) {
        got = 0;
        ok = HZFile::Read(file, buffer, position, count, &got);
        if (ok) break;
        RetrySleep(kRetryDelays[attempt]);
        if (attempt + 1 < sizeof kRetryDelays / sizeof kRetryDelays[0] && !RetryMayHelp(file)) break;
      }
    } else {
      ZFileSetLastChanceRead(true);
      got = 0;
      ok = HZFile::Read(file, buffer, position, count, &got);
      ZFileSetLastChanceRead(false);
    }
  }
  if (!ok) got = 0;
  // Some layers move the position themselves; setting it from the start
  // keeps a read from moving it twice.
  (void)HZFile::SetPosition(file, position + got);
  if (done) *done = got;
  if (got < count) ZFileSetLastError(ZFILE_ERROR_END_OF_FILE);
  if (!ok) {
    char fileName[kZFilePathSize];
    Tessaril::String::Copy(fileName, HZFile::GetName(file), sizeof fileName);
    IOUnit* unit = file ? file->unit : nullptr;
    if (unit && unit->archive && !unit->archive->handle.IsNull()) {
      ZFileReportThreadError(0, kReadFailedInArchive, fileName, unit->archive->GetName());
    } else {
      ZFileReportThreadError(0, kReadFailed, fileName);
    }
  }
  return ok;
}

}  // namespace

bool ZFileReadFile(HZFile* file, void* buffer, uint32_t count, uint32_t* done) {
  if (done) *done = 0;
  return System_Kavex::ZFileGuardMemory("ZFileReadFile", false, [&] { return ReadFile(file, buffer, count, done); });
}

int64_t ZFileSetFilePointer(HZFile* file, int64_t distance, int32_t origin) {
  if (!file || !file->unit) return -1;
  int64_t from;
  switch (origin) {
    case 0:
      from = 0;
      break;
    case 1:
      from = HZFile::GetPosition(file);
      break;
    case 2:
      from = HZFile::GetSize(file);
      if (from < 0) return -1;
      break;
    default:
      return -1;
  }
  int64_t position;
  if (__builtin_add_overflow(from, distance, &position)) position = distance < 0 ? 0 : INT64_MAX;
  if (position < 0) position = 0;
  return HZFile::SetPosition(file, position);
}

int64_t ZFileGetFileSize(HZFile* file) { return HZFile::GetSize(file); }

bool ZFileSetFileSize(HZFile* file, int64_t size) { return HZFile::SetSize(file, size); }

// ---- Queries ---------------------------------------------------------------

int ZFileFileExists(HZArchive archive, const char* name, uint32_t flags, HZArchive* found) {
  return ZFileFileExistsEx(archive, name, nullptr, flags, found, nullptr, -1);
}

int ZFileFileExistsEx(HZArchive archive, const char* name, const uint8_t* digest, uint32_t flags, HZArchive* found,
                      int32_t* blockIndex, int64_t expectedStoredSize) {
  const int code =
      GetFileBlockEntry(name, digest, archive, flags, found, nullptr, blockIndex, nullptr, expectedStoredSize);
  return code == ZFILE_LOOKUP_DELETE_MARKER ? ZFILE_LOOKUP_NOT_FOUND : code;
}

bool ZFileIsDeleteMarker(HZArchive archive, const char* name, uint32_t flags) {
  return GetFileBlockEntry(name, nullptr, archive, flags, nullptr, nullptr, nullptr, nullptr, -1) ==
         ZFILE_LOOKUP_DELETE_MARKER;
}

bool ZFileQueryBlockEntry(HZArchive archive, const char* name, const uint8_t* digest, uint32_t flags,
                          HZArchive* found, ZFileBlockRecord* record) {
  ZFileBlockRecord entry;
  const int code = GetFileBlockEntry(name, digest, archive, flags, found, nullptr, nullptr, nullptr, -1, &entry);
  if (code != ZFILE_LOOKUP_IN_TABLES) return false;
  if (record) *record = entry;
  return true;
}

uint32_t ZFileListOpenArchives(HZArchive* handles) {
  if (!handles) return kZFileSlotCount;
  uint64_t values[kZFileSlotCount];
  const uint32_t count = ListOpenHandles(values);
  for (uint32_t i = 0; i < count; ++i) handles[i] = HZArchive::FromValue(values[i]);
  return count;
}

HZArchive ZFileGetPreviousArchive(HZArchive handle) {
  const uint64_t below = handle.Value();
  uint64_t best = 0;
  ForEachOpenHandle([&](uint64_t value) {
    if ((handle.IsNull() || value < below) && value > best) best = value;
  });
  return HZArchive::FromValue(best);
}

// ---- Whole-file load -------------------------------------------------------

bool ZFileLoadFile(HZArchive archive, const char* name, void** buffer, uint32_t* size, uint32_t extraBytes) {
  if (buffer) *buffer = nullptr;
  if (size) *size = 0;
  if (!buffer) return false;
  HZFile* file = nullptr;
  if (!ZFileOpenFileEx(archive, name, nullptr, 0, &file, nullptr, -1)) return false;
  const int64_t fileSize = ZFileGetFileSize(file);
  // A failed size query or a size that does not fit with the extra bytes
  // would wrap the allocation below the read's count.
  if (fileSize < 0 || static_cast<uint64_t>(fileSize) + extraBytes > UINT32_MAX) {
    if (fileSize >= 0) ZFileSetLastError(ZFILE_ERROR_FILE_INVALID);
    (void)HZFile::Release(file);
    return false;
  }
  const uint32_t length = static_cast<uint32_t>(fileSize);
  // The block grows as the data arrives: an entry may claim gigabytes that
  // its archive does not hold, and the read fails long before that.
  uint32_t room = std::min(length, kLoadFirstBlock);
  void* block = nullptr;
  if (!Tessaril::Memory::AllocateTagged(&block, (room + extraBytes) ? room + extraBytes : 1, 0, __FILE__, __LINE__,
                                        "ZFileLoadFile") ||
      !block) {
    (void)HZFile::Release(file);
    return false;
  }
  bool read = true;
  uint32_t have = 0;
  while (read && have < length) {
    if (have == room) {
      room = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{room} * 2));
      void* grown = nullptr;
      if (!Tessaril::Memory::ReallocateTagged(&grown, block, room + extraBytes, 0, __FILE__, __LINE__,
                                              "ZFileLoadFile") ||
          !grown) {
        read = false;
        break;
      }
      block = grown;
    }
    uint32_t got = 0;
    read = ZFileReadFile(file, static_cast<uint8_t*>(block) + have, room - have, &got) && got > 0;
    have += got;
  }
  (void)HZFile::Release(file);  // read-only: nothing to finish at close
  if (!read) {
    ZFileFreeLoadedFile(block);
    return false;
  }
  if (extraBytes) std::memset(static_cast<uint8_t*>(block) + length, 0, extraBytes);
  *buffer = block;
  if (size) *size = length;
  return true;
}

// ---- Accessors -------------------------------------------------------------

bool ZFileGetCompressedFlag(HZFile* file) { return (HZFile::GetFileFlags(file) & ZFILE_FLAG_COMPRESS) != 0; }

int64_t ZFileGetFileCompressedSize(HZFile* file) { return HZFile::GetFileCompressedSize(file); }

int64_t ZFileGetFileOffset(HZFile* file) { return HZFile::GetFileOffset(file); }

uint32_t ZFileGetFileCRC32(HZFile* file) { return HZFile::GetFileCRC32(file); }

bool ZFileGetFileMD5(HZFile* file, uint8_t md5[ZFILE_MD5_SIZE]) {
  std::memcpy(md5, HZFile::GetFileMD5(file), ZFILE_MD5_SIZE);
  return DigestGiven(md5);
}

void ZFileGetFileNameCopy(HZFile* file, char* buffer, size_t length) {
  Tessaril::String::Copy(buffer, HZFile::GetName(file), length);
}

bool ZFileGetFileOwnerArchive(HZFile* file, HZArchive* archive) {
  const HZArchive owner = HZFile::GetOwnerHandle(file);
  if (archive) *archive = owner;
  return !owner.IsNull();
}

bool ZFileGetFileArchive(HZFile* file, HZArchive* archive) {
  const HZArchive holder = HZFile::GetOwnerArchive(file);
  if (archive) *archive = holder;
  return !holder.IsNull();
}

bool ZFileSetFileTime(HZFile* file, uint64_t fileTime) { return HZFile::SetFileTime(file, fileTime); }

bool ZFileAddChunkMD5Overhead(HZFile* file) {
  IOUnit* unit = file ? file->unit : nullptr;
  if (!unit || !unit->archive) return false;
  ZFileArchiveObjectOf(unit->archive)->CountChunkMD5Space(unit->entry);
  return true;
}
