// Settings and queries of the archive library and of open archives: the base
// path, checksum flags and compression types of new files, names, priority,
// storage calls, the fast-copy test and the name-digest lookup.
//
// Every call on an archive holds a reference for its duration and the
// archive lock while it touches the object (ZFileArchiveLock); a handle that
// does not resolve fails with the resolver's error 6.
#include <cctype>
#include <cstring>

#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Memory.h"
#include "Tessaril/String.h"
#include "ZFileArchiveObject.h"

namespace {

// The pointer stays good only while the reference is alive, so callers use it inside the scope of
// their ZFileArchiveLock.
ZFileArchiveObject* Object(const ZFileArchiveRef& ref) { return ZFileArchiveObjectOf(ref.Get()); }

// The process's name-digest table: nothing fills it.
const ZFileNameDigestTable& ProcessNameDigests() {
  // Built on the first call and never deleted, so lookups still work while other static objects
  // are being destroyed at exit.
  static const ZFileNameDigestTable* table = new ZFileNameDigestTable;
  return *table;
}

}  // namespace

// Null and "" both select the working directory. The length test comes before the lock and any
// write, so a refused path leaves the old base path in place.
bool ZFileSetBasePath(const char* path) {
  ZFileGlobals* globals = ZFileGlobals::Get();
  const char* text = path ? path : "";
  const size_t length = std::strlen(text);
  // Room is kept for two more bytes: the separator that may be appended and the terminator.
  if (length >= kZFilePathSize - 1) {
    ZFileReportError(ZFILE_ERROR_BAD_PATHNAME, ZFileMessages::kSetBasePathBadPathname);
    return false;
  }
  Tessaril::Lock::ScopedMutex lock(&globals->basePathLock);
  if (length == 0) {
    if (!Tessaril::File::GetWorkingDirectory(globals->basePath, sizeof globals->basePath))
      globals->basePath[0] = '\0';
    return true;
  }
  char copy[kZFilePathSize];
  std::memcpy(copy, text, length + 1);
  // The first separator found sets the style of the one at the end, and a path without one gets a
  // backslash. "data/maps" becomes "data/maps/", "data" becomes "data\", and in "data/maps\" the
  // last character is replaced, giving "data/maps/". Separators in the middle are left alone.
  const char* first = Tessaril::String::FindFirstPathSeparator(copy, length);
  const char separator = first ? *first : '\\';
  const char other = separator == '\\' ? '/' : '\\';
  size_t end = length;
  if (copy[end - 1] != separator) {
    if (copy[end - 1] == other) --end;
    copy[end++] = separator;  // fits: length is at most 257
    copy[end] = '\0';
  }
  std::memcpy(globals->basePath, copy, end + 1);
  return true;
}

void ZFileGetBasePath(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  ZFileGlobals* globals = ZFileGlobals::Get();
  Tessaril::Lock::ScopedMutex lock(&globals->basePathLock);
  Tessaril::String::Copy(buffer, globals->basePath, size);
}

bool ZFileSetChecksumFlags(HZArchive archive, uint32_t flags) {
  ZFileArchiveLock ref(archive);
  if (!ref) return false;
  Object(ref)->checksumFlags = flags;
  return true;
}

bool ZFileGetChecksumFlags(uint32_t* flags, HZArchive archive) {
  ZFileArchiveLock ref(archive);
  if (!ref || !flags) return false;
  *flags = Object(ref)->checksumFlags;
  return true;
}

// The codes are copied and replace the former list, so the caller may free its array afterwards.
// An empty list is refused and changes nothing.
bool ZFileSetArchiveCompressionTypes(HZArchive archive, uint32_t count, const uint16_t* codes) {
  ZFileArchiveLock ref(archive);
  if (!ref || count == 0 || !codes) return false;
  Object(ref)->compressionTypes.assign(codes, codes + count);
  return true;
}

// A handle that does not resolve also gives 0, so the result alone does not tell that case from a
// chunk size of 0.
int ZFileGetArchiveMD5ChunkSize(HZArchive archive) {
  ZFileArchiveLock ref(archive);
  if (!ref) return 0;
  const ZFileArchiveObject* object = Object(ref);
  // An archive being created has no chunk size in its header until written.
  if (object->header.md5ChunkSize != 0) return static_cast<int>(object->header.md5ChunkSize);
  return object->requestedMD5ChunkSize;
}

bool ZFileGetArchiveName(HZArchive archive, char* buffer, size_t length) {
  ZFileArchiveLock ref(archive);
  if (!ref || !buffer || length == 0) return false;
  Tessaril::String::Copy(buffer, ref->GetName(), length);
  return true;
}

// No size is passed: buffer must hold kZFilePathSize bytes. A view named "a.dat" with base path
// "sub" gives "a.dat#sub"; a folder archive gives its base path alone.
bool ZFileGetArchiveFullName(char* buffer, HZArchive archive) {
  ZFileArchiveLock ref(archive);
  if (!ref || !buffer) return false;
  const ZFileArchiveObject* object = Object(ref);
  if (object->IsView()) {
    Tessaril::String::Format(buffer, kZFilePathSize, "%s#%s", object->GetName(), object->basePath);
  } else if (object->IsFolderArchive()) {
    Tessaril::String::Copy(buffer, object->basePath, kZFilePathSize);
  } else {
    Tessaril::String::Copy(buffer, object->GetName(), kZFilePathSize);
  }
  return true;
}

bool ZFileGetArchivePriority(HZArchive archive, int* priority) {
  ZFileArchiveLock ref(archive);
  if (!ref || !priority) return false;
  *priority = static_cast<int>(ref->priority);
  return true;
}

bool ZFileArchiveHasStorage(bool* hasStorage, HZArchive archive) {
  ZFileArchiveLock ref(archive);
  if (!ref || !hasStorage) return false;
  *hasStorage = Object(ref)->storage != nullptr;
  return true;
}

// Returns the first match in slot order. The reference taken for the comparison ends with the
// call, so the handle keeps nothing open and may stop resolving before the caller uses it.
HZArchive ZFileFindArchiveByName(const char* name) {
  if (!name) return HZArchive();
  ZFileGlobals* globals = ZFileGlobals::Get();
  for (uint32_t i = 0; i < kZFileSlotCount; ++i) {
    const HZArchive handle = HZArchive::FromValue(globals->slots[i].handle.load());
    if (handle.IsNull()) continue;
    // Resolving a stale handle sets the last error, so the caller's value is saved first and put
    // back when a slot is skipped.
    const int savedError = ZFileGetLastError();
    ZFileArchiveLock ref(handle);
    if (!ref) {
      ZFileSetLastError(savedError);  // closed meanwhile: not an error of this search
      continue;
    }
    const ZFileArchiveObject* object = Object(ref);
    if (ref->OpenCount.load() > 0 && object->basePath[0] == '\0' &&
        Tessaril::String::EqualsNoCase(object->GetName(), name))
      return handle;
  }
  return HZArchive();
}

// On success the caller owns the new HZFile and has to release it. On failure *out is null,
// whatever it held before.
bool ZFileGetArchiveIOUnit(HZArchive archive, HZFile** out) {
  if (out) *out = nullptr;
  ZFileArchiveLock ref(archive);
  if (!ref || !out || !Object(ref)->storage) return false;
  HZFile* file = new HZFile{nullptr};
  HZFile::Assign(file, Object(ref)->storage);
  *out = file;
  return true;
}

// The result tells only whether the reopen worked. Tables that did not fail to load are kept as
// they are.
bool ZFileReopenArchiveStorage(HZArchive archive) {
  ZFileArchiveLock ref(archive);
  if (!ref) return false;
  ZFileArchiveObject* object = Object(ref);
  if (!object->storage || !object->storage->unit) return false;
  const bool reopened = object->storage->unit->Reopen();
  // A table load that failed may have met the fault the reopen cures.
  if (reopened && object->tableState == ZFileTableState::Failed) {
    object->ResetTables();
    object->hashTable.clear();  // nothing in memory: the next use reads the tables
    object->tableState = ZFileTableState::NotLoaded;
  }
  return reopened;
}

bool ZFileFlushArchiveStorage(HZArchive archive) {
  ZFileArchiveLock ref(archive);
  if (!ref) return false;
  return HZFile::Flush(Object(ref)->storage);
}

// The result is that of the release alone. The discard has to come first, since the handle must
// not be used once released.
bool ZFileDiscardAndCloseFile(HZFile* file) {
  HZFile::Discard(file);
  return HZFile::Release(file);
}

bool ZFileCanCopyFileFast(HZFile* source, HZArchive target, uint32_t fileFlags, uint64_t startOffset) {
  if ((fileFlags & ZFILE_FLAG_PATCH) || startOffset != 0) return false;
  if (HZFile::GetFileFlags(source) & ZFILE_FLAG_ENCRYPT_MASK) return false;
  // The sector size is copied out so that the source's lock ends with the inner block, before the
  // target's is taken. Holding both could deadlock two threads that test the same pair of archives
  // in opposite directions.
  uint32_t sourceSectorSize = 0;
  {
    ZFileArchiveLock sourceRef(HZFile::GetOwnerArchive(source));
    if (!sourceRef || !Object(sourceRef)->storage) return false;
    sourceSectorSize = Object(sourceRef)->sectorSize;
  }
  ZFileArchiveLock targetRef(target);
  if (!targetRef || !Object(targetRef)->storage) return false;
  return Object(targetRef)->sectorSize == sourceSectorSize;
}

bool ZFileFreeLoadedFile(void* buffer) {
  if (buffer) Tessaril::Memory::Free(buffer);
  return true;
}

// Linear probing over a table whose key 0 marks an empty slot. The md5 buffer is written only on a
// hit.
bool ZFileLookupNameDigestIn(const ZFileNameDigestTable& table, const char* name, uint8_t md5[ZFILE_MD5_SIZE]) {
  const size_t capacity = table.entries.size();
  // The power of two lets capacity - 1 serve as the index mask below.
  if (capacity == 0 || !name || !ZFileIsPowerOfTwo(capacity)) return false;
  // Only case is folded: names that differ in slash direction get different keys. Characters past
  // kZFilePathSize - 1 do not take part.
  char lower[kZFilePathSize];
  size_t length = 0;
  for (; name[length] && length < kZFilePathSize - 1; ++length)
    lower[length] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[length])));
  lower[length] = '\0';
  uint32_t primary = 2, secondary = 1;
  Tessaril::Hash::HashLittle2(lower, length, &primary, &secondary);
  // Setting the low six bits keeps a key from ever being 0. They also fix where probing starts:
  // slot 63 with 64 entries, and 63, 127, 191 or 255 with 256. Whatever fills a table must use the
  // same seeds, mask and probe order.
  const uint64_t key = (uint64_t{secondary} << 32 | primary) | 0x3F;
  // The probe count ends the search in a full table, and the mask wraps it: with 64 entries, slot
  // 63 is followed by 0.
  for (size_t probe = 0, i = key & (capacity - 1); probe < capacity; ++probe, i = (i + 1) & (capacity - 1)) {
    const ZFileNameDigestEntry& entry = table.entries[i];
    // An empty slot ends the search, so clearing one entry would hide those placed after it in the
    // same chain.
    if (entry.key == 0) return false;
    // The name itself is not compared; equal keys count as the same name.
    if (entry.key == key) {
      std::memcpy(md5, entry.md5, ZFILE_MD5_SIZE);
      return true;
    }
  }
  return false;
}

// While the process's table has no entries, the capacity test answers false for every name and md5
// stays untouched.
bool ZFileLookupNameDigest(const char* name, uint8_t md5[ZFILE_MD5_SIZE]) {
  return ZFileLookupNameDigestIn(ProcessNameDigests(), name, md5);
}
