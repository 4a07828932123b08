// The Windows file layer: the layer kind of the file stack that talks to
// Win32. This file holds the layer's table, the Win32 call table, the path
// form, and the bodies of the handle operations (open, close, transfers,
// positions, sizes, information). Path and folder operations are in
// FilePath_Win32.cpp, the extension without writing in
// FilePreallocate_Win32.cpp. Only Win32 code lives in these files.
//
// Bodies take UTF-8 paths with either separator; the text becomes UTF-16
// with backslashes only for the Win32 call (SystemPath). Failures leave a
// code and the system error in the thread's error context, and where a
// message is named, a record of facility 1.
#include "File/File_Win32.h"

#include <cstdarg>
#include <cstring>
#include <atomic>
#include <new>
#include <string>
#include <unordered_map>

#include "Tessaril/Format.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Memory.h"
#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"

using namespace Tessaril::File;
using Tessaril::String::WideChar;

namespace System_File {

static_assert(sizeof(WCHAR) == sizeof(WideChar), "WCHAR must be a 16-bit unit");

// ---- the Win32 call table -----------------------------------------------------------------------

namespace {

// Built at run time: the address of an imported function is no constant
// for every Windows toolchain.
Win32FileCalls DefaultCalls() {
  return Win32FileCalls{
      ::CreateFileW,
      ::CloseHandle,
      ::ReadFile,
      ::WriteFile,
      ::SetFilePointerEx,
      ::SetEndOfFile,
      ::GetFileSizeEx,
      ::GetCompressedFileSizeW,
      ::GetFileAttributesW,
      ::GetFileAttributesExW,
      ::SetFileAttributesW,
      ::SetFileTime,
      ::FlushFileBuffers,
      ::GetFileInformationByHandle,
      ::DeviceIoControl,
      ::GetVolumeInformationW,
      ::FindFirstFileW,
      ::FindNextFileW,
      ::FindClose,
      ::CreateDirectoryW,
      ::RemoveDirectoryW,
      ::DeleteFileW,
      ::MoveFileW,
      ::GetDiskFreeSpaceExW,
      ::GetShortPathNameW,
      ::GetFullPathNameW,
      ::GetCurrentDirectoryW,
      ::SetCurrentDirectoryW,
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW,
      ::LocalFree,
      ::GetModuleFileNameW,
      ::GetVersionExA,
      ::OpenProcessToken,
      ::LookupPrivilegeValueW,
      ::GetTokenInformation,
      ::AdjustTokenPrivileges,
      ::SetFileValidData,
  };
}

constexpr const char* kHandleTag = "File_Win32";

}  // namespace

// Made on first use, so that file calls from other modules' static
// initialisers find it ready.
Win32FileCalls& Win32Calls() {
  static Win32FileCalls calls = DefaultCalls();
  return calls;
}

void ResetWin32Calls() { Win32Calls() = DefaultCalls(); }

// ---- errors -------------------------------------------------------------------------------------

bool Fail(int32_t code, DWORD osError) {
  SetLastOSError(uint32_t(osError));
  SetLastErrorCode(code);
  return false;
}

void Report(int32_t code, const char* format, ...) {
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  Tessaril::String::FormatV(message, sizeof(message), format, arguments);
  va_end(arguments);
  ReportError(code, message, kFacilityFile);
}

// ---- paths --------------------------------------------------------------------------------------

namespace {

bool IsSeparatorUnit(WCHAR c) { return c == L'\\' || c == L'/'; }

// True for "\\?\" and "\\.\": forms that Win32 passes on unparsed.
bool HasRawPrefix(const WCHAR* wide) {
  return IsSeparatorUnit(wide[0]) && IsSeparatorUnit(wide[1]) &&
         (wide[2] == L'?' || wide[2] == L'.') && IsSeparatorUnit(wide[3]);
}

size_t WideLength(const WCHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

bool SystemPath::Set(const char* path, size_t limit, Form form) {
  text_[0] = 0;
  wide_[0] = 0;
  length_ = 0;
  if (!path) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  const size_t length = std::strlen(path);
  if (length > limit || length > kPathLimit) return Fail(kErrorInvalid, ERROR_FILENAME_EXCED_RANGE);
  for (size_t i = 0; i < length; ++i) text_[i] = path[i] == '/' ? '\\' : path[i];
  text_[length] = 0;
  length_ = length;

  // A UTF-8 byte never becomes more than one UTF-16 unit, so the text fits.
  auto* wide = reinterpret_cast<WideChar*>(wide_);
  if (Tessaril::String::ConvertUTF8ToUTF16(wide, kSystemPathUnits, text_, -1) !=
      Tessaril::String::kConvertTerminated) {
    return Fail(kErrorInvalid, ERROR_FILENAME_EXCED_RANGE);
  }
  const size_t units = WideLength(wide_);
  if (form == kPlain || units < kLongPathUnits || HasRawPrefix(wide_)) return true;

  // Long: the absolute form behind "\\?\", in which Win32 resolves nothing,
  // so "." and ".." are resolved here first.
  WCHAR full[kSystemPathUnits];
  const DWORD got = Win32Calls().getFullPathName(wide_, DWORD(kSystemPathUnits), full, nullptr);
  if (got == 0) return Fail(kErrorInvalid, GetLastError());
  if (got >= kSystemPathUnits) return Fail(kErrorInvalid, ERROR_FILENAME_EXCED_RANGE);
  const bool unc = IsSeparatorUnit(full[0]) && IsSeparatorUnit(full[1]);
  const WCHAR* prefix = unc ? L"\\\\?\\UNC\\" : L"\\\\?\\";
  const size_t prefixUnits = unc ? 8 : 4;
  const size_t skip = unc ? 2 : 0;  // "\\server" becomes "\\?\UNC\server"
  if (prefixUnits + got - skip + 1 > kSystemPathUnits) {
    return Fail(kErrorInvalid, ERROR_FILENAME_EXCED_RANGE);
  }
  size_t n = 0;
  for (size_t i = 0; i < prefixUnits; ++i) wide_[n++] = prefix[i];
  for (size_t i = skip; i < got; ++i) wide_[n++] = full[i];
  wide_[n] = 0;
  return true;
}

// ---- attributes and times -----------------------------------------------------------------------

uint32_t AttributesFromWin32(DWORD attributes) {
  uint32_t bits = 0;
  if (attributes & FILE_ATTRIBUTE_READONLY) bits |= kAttributeReadOnly;
  if (attributes & FILE_ATTRIBUTE_HIDDEN) bits |= kAttributeHidden;
  if (attributes & FILE_ATTRIBUTE_SYSTEM) bits |= kAttributeSystem;
  if (attributes & FILE_ATTRIBUTE_ARCHIVE) bits |= kAttributeArchive;
  if (attributes & FILE_ATTRIBUTE_TEMPORARY) bits |= kAttributeTemporary;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) bits |= kAttributeDirectory;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_NORMAL)) {
    bits |= kAttributeNormal;
  }
  return bits;
}

DWORD AttributesToWin32(uint32_t bits) {
  DWORD attributes = 0;
  if (bits & kAttributeReadOnly) attributes |= FILE_ATTRIBUTE_READONLY;
  if (bits & kAttributeHidden) attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (bits & kAttributeSystem) attributes |= FILE_ATTRIBUTE_SYSTEM;
  if (bits & kAttributeArchive) attributes |= FILE_ATTRIBUTE_ARCHIVE;
  if (bits & kAttributeTemporary) attributes |= FILE_ATTRIBUTE_TEMPORARY;
  // FILE_ATTRIBUTE_NORMAL is valid only alone; the folder bit cannot be set.
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  return attributes;
}

namespace {

// 100 ns units from 1601-01-01 to 2000-01-01.
constexpr int64_t kFileTimeAt2000 = 125911584000000000LL;
constexpr int64_t kMaxTicks = INT64_MAX / 100;

}  // namespace

Tessaril::Time::Timestamp FileTimeToTimestamp(const FILETIME& time) {
  const uint64_t raw = (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  int64_t ticks = raw > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(raw);
  ticks -= kFileTimeAt2000;
  if (ticks > kMaxTicks) return INT64_MAX;
  if (ticks < -kMaxTicks) return -INT64_MAX;
  return ticks * 100;
}

FILETIME TimestampToFileTime(Tessaril::Time::Timestamp time) {
  // At most INT64_MAX / 100 ticks from 2000: adding the offset cannot overflow.
  int64_t raw = time / 100 + kFileTimeAt2000;
  if (raw < 0) raw = 0;
  FILETIME result;
  result.dwLowDateTime = DWORD(uint64_t(raw) & 0xFFFFFFFFu);
  result.dwHighDateTime = DWORD(uint64_t(raw) >> 32);
  return result;
}

// ---- open flags ---------------------------------------------------------------------------------

namespace {

// What CreateFileW is given for a set of open flags.
struct CreateArguments {
  DWORD access;       // GENERIC_READ / GENERIC_WRITE
  DWORD share;        // FILE_SHARE_READ / FILE_SHARE_WRITE
  DWORD disposition;  // CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING or OPEN_ALWAYS
  DWORD attributes;   // attributes and flags
};

CreateArguments MapOpenFlags(uint32_t flags) {
  CreateArguments a{};
  if (flags & kOpenRead) a.access |= GENERIC_READ;
  if (flags & kOpenWrite) a.access |= GENERIC_WRITE;
  if (flags & kOpenShareRead) a.share |= FILE_SHARE_READ;
  if (flags & kOpenShareWrite) a.share |= FILE_SHARE_WRITE;
  if (flags & kOpenCreateNew) {
    a.disposition = CREATE_NEW;
  } else if (flags & (kOpenTruncate | kOpenCreateAlways)) {
    a.disposition = CREATE_ALWAYS;
  } else if (flags & kOpenExisting) {
    a.disposition = OPEN_EXISTING;
  } else {
    a.disposition = OPEN_ALWAYS;
  }
  a.attributes = FILE_ATTRIBUTE_NORMAL;
  if (flags & kOpenUnbuffered) a.attributes |= FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING;
  if (flags & kOpenTemporary) a.attributes |= FILE_ATTRIBUTE_TEMPORARY;
  return a;
}

HANDLE CreateFor(const SystemPath& path, uint32_t flags, bool mustExist) {
  CreateArguments a = MapOpenFlags(flags);
  if (mustExist) a.disposition = OPEN_EXISTING;
  return Win32Calls().createFile(path.Wide(), a.access, a.share, nullptr, a.disposition,
                                 a.attributes, nullptr);
}

const char* PathOf(const FileHandle* handle) { return handle && handle->path ? handle->path : ""; }

// ---- kept placeholder handles -------------------------------------------------------------------

// Bounded: a game of many small files keeps only its first ones.
constexpr size_t kKeptLimit = 4096;

struct KeptHandles {
  Tessaril::Lock::Mutex mutex;
  // By the UTF-8 form with backslashes: the same text the wide form is made
  // from (the standard library's wide strings are not Win32's here).
  std::unordered_map<std::string, HANDLE> byPath;
};

std::atomic<size_t> g_keptCount{0};  // read without the lock: none kept is the common case
Tessaril::Lock::OnceFlag g_keptOnce;

void MakeKept(uintptr_t table) { Tessaril::Lock::InitMutex(&reinterpret_cast<KeptHandles*>(table)->mutex); }

KeptHandles& Kept() {
  static KeptHandles table;
  Tessaril::Lock::CallOnce(MakeKept, &g_keptOnce, reinterpret_cast<uintptr_t>(&table));
  return table;
}

bool SharedAway(DWORD error) { return error == ERROR_SHARING_VIOLATION; }

}  // namespace

bool KeepHandle(const SystemPath& path, HANDLE handle) {
  KeptHandles& kept = Kept();
  Tessaril::Lock::ScopedMutex hold(&kept.mutex);
  if (kept.byPath.size() >= kKeptLimit) return false;
  auto placed = kept.byPath.emplace(path.Text(), handle);
  if (!placed.second) return false;
  g_keptCount.store(kept.byPath.size(), std::memory_order_release);
  return true;
}

HANDLE TakeKeptHandle(const SystemPath& path) {
  if (g_keptCount.load(std::memory_order_acquire) == 0) return INVALID_HANDLE_VALUE;
  KeptHandles& kept = Kept();
  Tessaril::Lock::ScopedMutex hold(&kept.mutex);
  auto found = kept.byPath.find(path.Text());
  if (found == kept.byPath.end()) return INVALID_HANDLE_VALUE;
  const HANDLE handle = found->second;
  kept.byPath.erase(found);
  g_keptCount.store(kept.byPath.size(), std::memory_order_release);
  return handle;
}

void ReleaseKeptHandle(const SystemPath& path) {
  const HANDLE handle = TakeKeptHandle(path);
  if (handle != INVALID_HANDLE_VALUE) Win32Calls().closeHandle(handle);
}

bool ReleaseKeptHandles() {
  if (g_keptCount.load(std::memory_order_acquire) == 0) return false;
  KeptHandles& kept = Kept();
  Tessaril::Lock::ScopedMutex hold(&kept.mutex);
  const bool any = !kept.byPath.empty();
  for (auto& entry : kept.byPath) Win32Calls().closeHandle(entry.second);
  kept.byPath.clear();
  g_keptCount.store(0, std::memory_order_release);
  return any;
}

HANDLE CreateReleasingKept(const SystemPath& path, uint32_t flags, bool mustExist) {
  ReleaseKeptHandle(path);
  HANDLE system = CreateFor(path, flags, mustExist);
  if (system == INVALID_HANDLE_VALUE && SharedAway(GetLastError()) && ReleaseKeptHandles())
    system = CreateFor(path, flags, mustExist);
  return system;
}

bool AdoptsKeptHandle(uint32_t flags) {
  const CreateArguments a = MapOpenFlags(flags);
  return a.access == (GENERIC_READ | GENERIC_WRITE) && a.share == FILE_SHARE_READ &&
         a.attributes == FILE_ATTRIBUTE_NORMAL && (a.disposition == OPEN_EXISTING || a.disposition == OPEN_ALWAYS);
}

namespace {

// ---- information --------------------------------------------------------------------------------

// The size belongs to a layer above while the handle's extension block says so.
bool SizeOverridden(const FileHandle* handle) {
  return handle->extension && *static_cast<const uintptr_t*>(handle->extension) != 0;
}

}  // namespace

void FillFromAttributeData(const WIN32_FILE_ATTRIBUTE_DATA& data, FileInfo* info) {
  info->creationTime = FileTimeToTimestamp(data.ftCreationTime);
  info->lastWriteTime = FileTimeToTimestamp(data.ftLastWriteTime);
  info->lastAccessTime = FileTimeToTimestamp(data.ftLastAccessTime);
  info->attributes = AttributesFromWin32(data.dwFileAttributes);
  info->isFile = (info->attributes & kAttributeNormal) ? 1 : 0;
  info->kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kPathDirectory : kPathFile;
}

// INVALID_FILE_SIZE is also a valid low half: only an error says it failed.
bool CompressedSize(const SystemPath& path, uint64_t* size, DWORD* error) {
  DWORD high = 0;
  SetLastError(NO_ERROR);
  const DWORD low = Win32Calls().getCompressedFileSize(path.Wide(), &high);
  if (low == INVALID_FILE_SIZE) {
    *error = GetLastError();
    if (*error != NO_ERROR) return false;
  }
  *size = (uint64_t(high) << 32) | low;
  return true;
}

namespace {

// What the cached information of an open file holds (FileHandle::infoValid).
enum : uint8_t {
  kInfoStale = 0,
  kInfoWhole = 1,
  kInfoSize = 2,  // the size only, as the open read it
};

// Re-reads the cached information of an open file when it is stale or
// others may write to the file. Without a lock: a write that runs meanwhile
// raises the handle's change count, and the information read here is then
// used but not marked valid. Not `whole`: the size alone, as an open needs
// it; the compressed size and the attributes are asked by path, which under
// Wine opens and closes the file once more, and are read when the
// information is asked for.
bool RefreshInfo(FileHandle* handle, bool whole) {
  const bool othersWrite = (handle->openFlags & kOpenShareWrite) != 0;
  const uint8_t held = handle->infoValid;
  if (!othersWrite && (held == kInfoWhole || (held == kInfoSize && !whole))) return true;
  const uint32_t changes = handle->changes.load();
  handle->infoValid = kInfoStale;
  if (othersWrite || held == kInfoStale) {
    LARGE_INTEGER size;
    if (!Win32Calls().getFileSizeEx(OsHandle(handle), &size)) {
      return Fail(kErrorInvalid, GetLastError());
    }
    if (!SizeOverridden(handle)) handle->info.size = uint64_t(size.QuadPart);
  }
  handle->info.name = handle->path;
  if (whole) {
    SystemPath path;
    if (!path.Set(handle->path, kOpenPathLimit)) return false;
    uint64_t compressed = 0;
    DWORD error = NO_ERROR;
    if (!CompressedSize(path, &compressed, &error)) return Fail(kErrorInvalid, error);
    handle->info.compressedSize = compressed;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (Win32Calls().getFileAttributesEx(path.Wide(), GetFileExInfoStandard, &data)) {
      FillFromAttributeData(data, &handle->info);
    }
  }
  if (handle->changes.load() == changes) handle->infoValid = whole ? kInfoWhole : kInfoSize;
  return true;
}

// ---- handles ------------------------------------------------------------------------------------

FileHandle* NewHandle(const SystemPath& path) {
  void* block = nullptr;
  const uint32_t bytes = uint32_t(sizeof(FileHandle) + path.TextLength() + 1);
  if (!Tessaril::Memory::AllocateTagged(&block, bytes, Tessaril::Memory::kZeroFill, __FILE__,
                                        __LINE__, kHandleTag) ||
      !block) {
    return nullptr;
  }
  FileHandle* handle = new (block) FileHandle();
  std::memcpy(HandlePathStorage(handle), path.Text(), path.TextLength() + 1);
  handle->path = HandlePathStorage(handle);
  handle->osHandle = kInvalidOsHandle;
  handle->serial = NewHandleSerial();
  return handle;
}

void FreeHandle(FileHandle* handle) {
  handle->~FileHandle();
  Tessaril::Memory::FreeTagged(handle, 0, __FILE__, __LINE__, kHandleTag);
}

bool SetPositionCore(FileHandle* handle, int32_t origin, int64_t distance, int64_t* result) {
  if (!IsOpen(handle)) return Fail(kErrorInvalid, ERROR_INVALID_HANDLE);
  const DWORD method = origin == kOriginStart     ? FILE_BEGIN
                       : origin == kOriginCurrent ? FILE_CURRENT
                                                  : FILE_END;
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER now;
  if (!Win32Calls().setFilePointerEx(OsHandle(handle), move, &now, method)) {
    const DWORD error = GetLastError();
    return Fail(IsDiskFull(error) ? kErrorDiskFull : kErrorInvalid, error);
  }
  if (result) *result = now.QuadPart;
  return true;
}

// ---- transfers ----------------------------------------------------------------------------------

// The read core: at the current position (at == null) or at an offset.
bool ReadCore(FileHandle* handle, void* buffer, const PositionedOffset* at, uint32_t* count) {
  if (!IsOpen(handle)) {
    *count = 0;
    Fail(kErrorInvalid, ERROR_INVALID_HANDLE);
    Report(kErrorInvalid, "Win32 Execute - %s", PathOf(handle));
    return false;
  }
  const uint32_t wanted = *count;
  if (wanted == 0) return true;
  OVERLAPPED overlapped{};
  if (at) {
    overlapped.Offset = DWORD(uint64_t(at->offset) & 0xFFFFFFFFu);
    overlapped.OffsetHigh = DWORD(uint64_t(at->offset) >> 32);
  }
  DWORD done = 0;
  const BOOL ok =
      Win32Calls().readFile(OsHandle(handle), buffer, wanted, &done, at ? &overlapped : nullptr);
  *count = done;
  if (ok) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_HANDLE_EOF && at) {
    // At the end a positioned read succeeds with nothing; past it, it fails.
    LARGE_INTEGER size;
    if (Win32Calls().getFileSizeEx(OsHandle(handle), &size) && size.QuadPart >= at->offset) {
      Fail(kErrorEndOfFile, error);
      Report(kErrorEndOfFile, "Win32 Read - End of File - %s", PathOf(handle));
      return true;
    }
  }
  Fail(kErrorRead, error);
  Report(kErrorRead, "Win32 Read (%d) - %s %u %u", int(error), PathOf(handle), wanted,
         uint32_t(done));
  return false;
}

// The write core: at the current position (at == null) or at an offset.
bool WriteCore(FileHandle* handle, const void* buffer, const PositionedOffset* at,
               uint32_t* count) {
  if (!IsOpen(handle)) {
    *count = 0;
    return Fail(kErrorInvalid, ERROR_INVALID_HANDLE);
  }
  const uint32_t wanted = *count;
  if (wanted == 0) return true;
  MarkChanged(handle);
  OVERLAPPED overlapped{};
  if (at) {
    overlapped.Offset = DWORD(uint64_t(at->offset) & 0xFFFFFFFFu);
    overlapped.OffsetHigh = DWORD(uint64_t(at->offset) >> 32);
  }
  DWORD done = 0;
  const BOOL ok =
      Win32Calls().writeFile(OsHandle(handle), buffer, wanted, &done, at ? &overlapped : nullptr);
  *count = done;
  if (ok) return true;
  const DWORD error = GetLastError();
  const int32_t code = IsDiskFull(error) ? kErrorDiskFull : kErrorWrite;
  Fail(code, error);
  Report(code, "Win32 Write (%d) - %s", int(error), PathOf(handle));
  return false;
}

// ---- positioned transfers -----------------------------------------------------------------------

std::atomic<PositionedTransfer> g_readAt{BindPositionedRead};
std::atomic<PositionedTransfer> g_writeAt{BindPositionedWrite};
Tessaril::Lock::OnceFlag g_positionedChoice;
Tessaril::Lock::OnceFlag g_seekLockMade;
Tessaril::Lock::Mutex g_seekLock;  // the seek-then-transfer form; made when that form is chosen

void MakeSeekLock(uintptr_t) { Tessaril::Lock::InitMutex(&g_seekLock); }

bool ReadAtOverlapped(FileHandle* handle, void* buffer, const PositionedOffset* at,
                      uint32_t* count) {
  return ReadCore(handle, buffer, at, count);
}

bool WriteAtOverlapped(FileHandle* handle, void* buffer, const PositionedOffset* at,
                       uint32_t* count) {
  return WriteCore(handle, buffer, at, count);
}

// Systems before Windows 2000 ignore the offset of a synchronous transfer:
// seek, then transfer, under one lock so that the pair stays together.
bool SeekThen(FileHandle* handle, const PositionedOffset* at, uint32_t* count) {
  if (SetPositionCore(handle, kOriginStart, at->offset, nullptr)) return true;
  *count = 0;
  SetLastErrorCode(kErrorUnsupported);
  return false;
}

bool ReadAtSeeking(FileHandle* handle, void* buffer, const PositionedOffset* at, uint32_t* count) {
  Tessaril::Lock::ScopedMutex lock(&g_seekLock);
  return SeekThen(handle, at, count) && ReadCore(handle, buffer, nullptr, count);
}

bool WriteAtSeeking(FileHandle* handle, void* buffer, const PositionedOffset* at, uint32_t* count) {
  Tessaril::Lock::ScopedMutex lock(&g_seekLock);
  return SeekThen(handle, at, count) && WriteCore(handle, buffer, nullptr, count);
}

void ChoosePositionedForm(uintptr_t) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof(version);
  const bool overlapped = Win32Calls().getVersionEx(&version) && version.dwMajorVersion > 4;
  if (!overlapped) Tessaril::Lock::CallOnce(MakeSeekLock, &g_seekLockMade, 0);
  g_readAt.store(overlapped ? ReadAtOverlapped : ReadAtSeeking);
  g_writeAt.store(overlapped ? WriteAtOverlapped : WriteAtSeeking);
}

// ---- slot bodies: handles -----------------------------------------------------------------------

bool OpenBody(FileStack*, FileStackOp* op) {
  if (!PrepareOpenPreallocation(op)) return false;
  SystemPath path;
  if (!path.Set(op->path, kOpenPathLimit)) return false;
  HANDLE system = TakeKeptHandle(path);
  if (system != INVALID_HANDLE_VALUE && !AdoptsKeptHandle(op->flags)) {
    Win32Calls().closeHandle(system);
    system = INVALID_HANDLE_VALUE;
  }
  if (system == INVALID_HANDLE_VALUE) system = CreateReleasingKept(path, op->flags, false);
  if (system == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    Fail(kErrorOpen, error);
    Report(kErrorOpen, "Win32 Open (%d) - '%s'", int(error), path.Text());
    return false;
  }
  FileHandle* handle = op->file;
  if (!handle) {
    handle = NewHandle(path);
    if (!handle) {
      Win32Calls().closeHandle(system);
      Fail(kErrorOpen, ERROR_NOT_ENOUGH_MEMORY);
      Report(kErrorOpen, "Win32 Open (%d) - '%s'", int(ERROR_NOT_ENOUGH_MEMORY), path.Text());
      return false;
    }
  }
  handle->osHandle = reinterpret_cast<intptr_t>(system);
  handle->openFlags = op->flags;
  handle->infoValid = kInfoStale;
  handle->info.name = handle->path;
  (void)RefreshInfo(handle, false);
  if (op->flags & kOpenAppend) (void)SetPositionCore(handle, kOriginEnd, 0, nullptr);
  op->file = handle;
  return true;
}

bool CloseBody(FileStack*, FileStackOp* op) {
  FileHandle* handle = op->file;
  if (!handle) return true;
  if (IsOpen(handle)) Win32Calls().closeHandle(OsHandle(handle));
  FreeHandle(handle);
  op->file = nullptr;
  return true;
}

bool ReadBody(FileStack*, FileStackOp* op) {
  op->writeMode = 0;
  return ReadCore(op->file, op->buffer, nullptr, &op->count);
}

bool ReadAtBody(FileStack*, FileStackOp* op) {
  op->writeMode = 0;
  const PositionedOffset at{op->offset};
  return g_readAt.load()(op->file, op->buffer, &at, &op->count);
}

bool WriteBody(FileStack*, FileStackOp* op) {
  return WriteCore(op->file, op->buffer, nullptr, &op->count);
}

bool WriteAtBody(FileStack*, FileStackOp* op) {
  const PositionedOffset at{op->offset};
  return g_writeAt.load()(op->file, op->buffer, &at, &op->count);
}

bool FlushBody(FileStack*, FileStackOp* op) {
  if (!IsOpen(op->file)) return Fail(kErrorInvalid, ERROR_INVALID_HANDLE);
  if (Win32Calls().flushFileBuffers(OsHandle(op->file))) return true;
  const DWORD error = GetLastError();
  return Fail(IsDiskFull(error) ? kErrorDiskFull : kErrorInvalid, error);
}

bool GetPositionBody(FileStack*, FileStackOp* op) {
  op->origin = kOriginCurrent;
  return SetPositionCore(op->file, kOriginCurrent, 0, &op->offset);
}

bool SetPositionBody(FileStack*, FileStackOp* op) {
  return SetPositionCore(op->file, op->origin, op->offset, nullptr);
}

bool SetEndOfFileBody(FileStack*, FileStackOp* op) {
  FileHandle* handle = op->file;
  int64_t saved = 0;
  if (!SetPositionCore(handle, kOriginCurrent, 0, &saved)) return false;
  if (!SetPositionCore(handle, op->origin, op->offset, nullptr)) return false;
  MarkChanged(handle);
  const bool cut = Win32Calls().setEndOfFile(OsHandle(handle)) != FALSE;
  const DWORD error = cut ? NO_ERROR : GetLastError();
  // Back to where it was, whatever happened.
  const bool back = SetPositionCore(handle, kOriginStart, saved, nullptr);
  if (!cut) return Fail(IsDiskFull(error) ? kErrorDiskFull : kErrorInvalid, error);
  return back;
}

bool ReopenBody(FileStack*, FileStackOp* op) {
  FileHandle* handle = op->file;
  if (!handle || !handle->path) return Fail(kErrorInvalid, ERROR_INVALID_HANDLE);
  const uint32_t flags = (handle->openFlags & ~kOpenUnbuffered) | op->flags;
  SystemPath path;
  if (!path.Set(handle->path, kOpenPathLimit)) return false;
  // The new handle continues where the old one stood.
  int64_t position = 0;
  const bool hadPosition = IsOpen(handle) && SetPositionCore(handle, kOriginCurrent, 0, &position);
  if (IsOpen(handle)) Win32Calls().closeHandle(OsHandle(handle));
  handle->osHandle = kInvalidOsHandle;
  MarkChanged(handle);
  // Never created or truncated again: the file is the one just closed.
  const HANDLE system = CreateReleasingKept(path, flags, true);
  if (system == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    Fail(kErrorOpen, error);
    Report(kErrorOpen, "Win32 Close (%d)", int(error));
    return false;
  }
  handle->osHandle = reinterpret_cast<intptr_t>(system);
  handle->openFlags = flags;
  if (hadPosition) (void)SetPositionCore(handle, kOriginStart, position, nullptr);
  return true;
}

bool GetFileInfoBody(FileStack*, FileStackOp* op) {
  if (op->path) {
    // Path form: a fresh record, nothing cached.
    FileInfo* info = op->info ? op->info : &op->inlineInfo;
    SystemPath path;
    if (!path.Set(op->path)) return false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!Win32Calls().getFileAttributesEx(path.Wide(), GetFileExInfoStandard, &data)) {
      return Fail(kErrorInvalid, GetLastError());
    }
    *info = FileInfo{};
    info->size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    DWORD error = NO_ERROR;
    if (!CompressedSize(path, &info->compressedSize, &error)) {
      SetLastOSError(error);
      return false;
    }
    FillFromAttributeData(data, info);
    op->info = info;
    return true;
  }
  FileHandle* handle = op->file;
  if (!IsOpen(handle)) return Fail(kErrorInvalid, ERROR_INVALID_HANDLE);
  const bool fresh = RefreshInfo(handle, op->infoWanted != kInfoWantedSize);
  if (!handle->info.name) handle->info.name = handle->path;
  op->info = &handle->info;
  return fresh;
}

// Each part that succeeds clears its bit; the result says whether all did.
bool SetFileInfoBody(FileStack*, FileStackOp* op) {
  const FileInfo* info = op->info ? op->info : &op->inlineInfo;
  FileHandle* handle = op->file;
  if (op->infoMask & kSetInfoLastWriteTime) {
    const FILETIME time = TimestampToFileTime(info->lastWriteTime);
    if (!IsOpen(handle)) {
      Fail(kErrorInvalid, ERROR_INVALID_HANDLE);
    } else if (Win32Calls().setFileTime(OsHandle(handle), nullptr, nullptr, &time)) {
      handle->info.lastWriteTime = info->lastWriteTime;
      op->infoMask &= ~kSetInfoLastWriteTime;
    } else {
      Fail(kErrorInvalid, GetLastError());
    }
  }
  if (op->infoMask & kSetInfoAttributes) {
    SystemPath path;
    if (path.Set(op->path ? op->path : (handle ? handle->path : nullptr))) {
      if (Win32Calls().setFileAttributes(path.Wide(), AttributesToWin32(info->attributes))) {
        op->infoMask &= ~kSetInfoAttributes;
        if (handle) handle->infoValid = 0;
      } else {
        Fail(kErrorInvalid, GetLastError());
      }
    }
  }
  return op->infoMask == 0;
}

// The input of FSCTL_SET_ZERO_DATA (FILE_ZERO_DATA_INFORMATION, which
// Wine's headers lack).
struct ZeroDataRange {
  LARGE_INTEGER FileOffset;       // first byte to zero
  LARGE_INTEGER BeyondFinalZero;  // first byte after the range
};

bool ZeroData(FileHandle* handle, int64_t start, int64_t end) {
  ZeroDataRange range;
  range.FileOffset.QuadPart = start;
  range.BeyondFinalZero.QuadPart = end;
  DWORD returned = 0;
  return Win32Calls().deviceIoControl(OsHandle(handle), FSCTL_SET_ZERO_DATA, &range, sizeof(range),
                                      nullptr, 0, &returned, nullptr) != FALSE;
}

bool MakeSparseBody(FileStack*, FileStackOp* op) {
  FileHandle* handle = op->file;
  if (!IsOpen(handle)) return Fail(kErrorInvalid, ERROR_INVALID_HANDLE);
  LARGE_INTEGER size;
  if (!Win32Calls().getFileSizeEx(OsHandle(handle), &size)) return false;
  DWORD returned = 0;
  if (!Win32Calls().deviceIoControl(OsHandle(handle), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                                    &returned, nullptr)) {
    return false;
  }
  MarkChanged(handle);
  return !op->zeroWholeFile || ZeroData(handle, 0, size.QuadPart);
}

bool ZeroRangeBody(FileStack*, FileStackOp* op) {
  FileHandle* handle = op->file;
  if (!IsOpen(handle)) return Fail(kErrorInvalid, ERROR_INVALID_HANDLE);
  BY_HANDLE_FILE_INFORMATION information;
  if (!Win32Calls().getFileInformationByHandle(OsHandle(handle), &information)) return false;
  if (!(information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE)) return false;
  if (op->offset < 0 || op->length > uint64_t(INT64_MAX - op->offset)) {
    return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  }
  MarkChanged(handle);
  return ZeroData(handle, op->offset, op->offset + int64_t(op->length));
}

// No flush of whole volumes: FlushFileBuffers of a volume's handle needs an
// administrator, so each new file keeps its own flush.
bool ReservedBody(FileStack*, FileStackOp*) {
  SetLastErrorCode(kErrorUnsupported);
  return false;
}

bool ShutdownBody(FileStack*, FileStackOp*) { return true; }

bool CopyBody(FileStack*, FileStackOp* op) {
  (void)ReleaseKeptHandles();
  return CopyChunked(op->path, op->secondPath, op->overwrite != 0);
}

const FileStackOps kWin32Layer = {{
    VolumeSupportsSparseBody,  // 0
    SetWorkingDirectoryBody,   // 1
    CloseBody,                 // 2
    ReservedBody,              // 3
    GetWorkingDirectoryBody,   // 4
    ProcessDirFastBody,        // 5
    GetPathKindBody,           // 6
    FlushBody,                 // 7
    GetFileInfoBody,           // 8
    GetFreeSpaceBody,          // 9
    GetPositionBody,           // 10
    GetRootLengthBody,         // 11
    IsAbsolutePathBody,        // 12
    IsReadOnlyBody,            // 13
    MakeAbsolutePathBody,      // 14
    CreateDirectoryBody,       // 15
    MoveBody,                  // 16
    CopyBody,                  // 17
    OpenBody,                  // 18
    ReadBody,                  // 19
    ReadAtBody,                // 20
    RemoveDirectoryBody,       // 21
    ReopenBody,                // 22
    SetEndOfFileBody,          // 23
    SetFileInfoBody,           // 24
    SetPositionBody,           // 25
    MakeSparseBody,            // 26
    ZeroRangeBody,             // 27
    DeleteBody,                // 28
    WriteBody,                 // 29
    WriteAtBody,               // 30
    ShutdownBody,              // 31
}};

}  // namespace

// Test hook: the once-flag's fields are reset in place (nothing else may run).
void ResetPositionedIoChoice() {
  g_positionedChoice.done.store(false);
  g_positionedChoice.entries.store(0);
  g_readAt.store(Tessaril::File::BindPositionedRead);
  g_writeAt.store(Tessaril::File::BindPositionedWrite);
}

}  // namespace System_File

namespace Tessaril {
namespace File {

bool BindPositionedRead(FileHandle* handle, void* buffer, const PositionedOffset* at,
                        uint32_t* count) {
  Lock::CallOnce(System_File::ChoosePositionedForm, &System_File::g_positionedChoice, 0);
  return System_File::g_readAt.load()(handle, buffer, at, count);
}

bool BindPositionedWrite(FileHandle* handle, void* buffer, const PositionedOffset* at,
                         uint32_t* count) {
  Lock::CallOnce(System_File::ChoosePositionedForm, &System_File::g_positionedChoice, 0);
  return System_File::g_writeAt.load()(handle, buffer, at, count);
}

const FileStackOps* GetSystemLayerOps() { return &System_File::kWin32Layer; }

// The sharing bits of the opens already keep a second writer out.
bool TryLockExclusive(const char*, FileLock* lock) {
  if (!lock) return false;
  lock->osHandle = kInvalidOsHandle;
  return true;
}

void ReleaseLock(FileLock* lock) {
  if (lock) lock->osHandle = kInvalidOsHandle;
}

// CreateFile has no form without a handle: the open and the close it is.
// Where the system layer is the stack's top, without the record of an open
// file and the query of its size that every open makes (under Wine a round
// trip to its server each); a layer above takes the open's road. For a fill,
// the handle may stay open for the fill's own open (KeepHandle).
static bool CreateEmpty(const char* path, bool forFill) {
  constexpr uint32_t kFlags = kOpenRead | kOpenWrite | kOpenShareRead | kOpenCreateAlways;
  FileStack stack = FileStack::BorrowDefault();
  if (path && *path && stack.GetTop() && stack.GetTop()->kind == GetSystemLayerOps()) {
    System_File::SystemPath system;
    if (!system.Set(path, System_File::kOpenPathLimit)) return false;
    const HANDLE made = System_File::CreateReleasingKept(system, kFlags, false);
    if (made == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      System_File::Fail(kErrorOpen, error);
      System_File::Report(kErrorOpen, "Win32 Open (%d) - '%s'", int(error), system.Text());
      return false;
    }
    if (forFill && System_File::KeepHandle(system, made)) return true;
    return System_File::Win32Calls().closeHandle(made) != 0;
  }
  FileHandle* handle = nullptr;
  return Open(path, kFlags, &handle) && Close(handle);
}

bool CreateEmptyFile(const char* path) { return CreateEmpty(path, false); }

bool CreateEmptyFileForFill(const char* path) { return CreateEmpty(path, true); }

}  // namespace File
}  // namespace Tessaril
