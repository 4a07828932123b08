// The Windows halves of preallocation and the program's own path: the
// extension of a file without writing it (end of file and valid data length,
// which needs the manage-volume privilege), done under one process-wide lock
// because it switches a privilege of the whole process on and off; and
// GetExecutablePath. The writing preallocation and the choice between the
// two forms are generic (FilePreallocate.cpp). Only Win32 code lives here.

// First: windows.h must precede the C++ headers under winelib.
#include "File/File_Win32.h"

#include <algorithm>
#include <memory>
#include <new>

#include "Tessaril/Lock.h"
#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"

using namespace Tessaril::File;
using Tessaril::String::WideChar;

namespace System_File {
namespace {

Tessaril::Lock::OnceFlag g_lockMade;
Tessaril::Lock::Mutex
    g_preallocationLock;  // every extension without writing, privilege handling included

void MakeLock(uintptr_t) { Tessaril::Lock::InitMutex(&g_preallocationLock); }

Tessaril::Lock::Mutex* PreallocationLock() {
  Tessaril::Lock::CallOnce(MakeLock, &g_lockMade, 0);
  return &g_preallocationLock;
}

// The manage-volume privilege of the process, held for one preallocation.
struct PrivilegeHolder {
  HANDLE token = nullptr;       // the process token; null when it could not be opened
  LUID privilege{};             // the id of "SeManageVolumePrivilege"
  bool alreadyEnabled = false;  // it was on before; left on afterwards
  bool enabledHere = false;     // switched on by this holder; switched off again
};

// True when the token's entry for the privilege says it is on.
bool IsEnabled(HANDLE token, const LUID& privilege) {
  DWORD needed = 0;
  Win32Calls().getTokenInformation(token, TokenPrivileges, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[needed]);
  if (!block ||
      !Win32Calls().getTokenInformation(token, TokenPrivileges, block.get(), needed, &needed)) {
    return false;
  }
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(block.get());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& entry = privileges->Privileges[i];
    if (entry.Luid.LowPart == privilege.LowPart && entry.Luid.HighPart == privilege.HighPart) {
      // "Enabled by default" alone means present but off.
      return (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  return false;
}

bool SetPrivilege(HANDLE token, const LUID& privilege, bool on) {
  TOKEN_PRIVILEGES change{};
  change.PrivilegeCount = 1;
  change.Privileges[0].Luid = privilege;
  change.Privileges[0].Attributes = on ? SE_PRIVILEGE_ENABLED : 0;
  SetLastError(NO_ERROR);
  // Success with ERROR_NOT_ALL_ASSIGNED: the token does not hold the privilege.
  return Win32Calls().adjustTokenPrivileges(token, FALSE, &change, 0, nullptr, nullptr) &&
         GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

// False, with the system error kept, when the privilege cannot be had.
bool Acquire(PrivilegeHolder* holder) {
  HANDLE token = nullptr;
  if (!Win32Calls().openProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                                     &token)) {
    return false;
  }
  holder->token = token;
  if (!Win32Calls().lookupPrivilegeValue(nullptr, L"SeManageVolumePrivilege", &holder->privilege)) {
    return false;
  }
  holder->alreadyEnabled = IsEnabled(token, holder->privilege);
  if (holder->alreadyEnabled) return true;
  if (!SetPrivilege(token, holder->privilege, true)) return false;
  holder->enabledHere = true;
  return true;
}

void Release(PrivilegeHolder* holder) {
  const DWORD error = GetLastError();
  if (holder->enabledHere) (void)SetPrivilege(holder->token, holder->privilege, false);
  if (holder->token) Win32Calls().closeHandle(holder->token);
  SetLastError(error);
}

bool RightsRefused(const char* path) {
  Fail(kErrorUnsupported, GetLastError());
  Report(kErrorUnsupported, "PreallocateFast/Win - request rights - %s", path ? path : "");
  return false;
}

bool ExtendFailed(const char* call, const FileHandle* handle) {
  const DWORD error = GetLastError();
  Fail(kErrorEndOfFile, error);
  Report(kErrorEndOfFile, "PreallocateFast/Win - %s - err %d - %s", call, int(error),
         handle->path ? handle->path : "");
  return false;
}

}  // namespace
}  // namespace System_File

namespace Tessaril {
namespace File {

using namespace System_File;

bool PreallocateSetValidSize(FileHandle* handle, uint64_t size) {
  if (!IsOpen(handle)) return Fail(kErrorInvalid, ERROR_INVALID_HANDLE);
  if (size > uint64_t(INT64_MAX)) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  MarkChanged(handle);
  LARGE_INTEGER at;
  at.QuadPart = int64_t(size);
  if (!Win32Calls().setFilePointerEx(OsHandle(handle), at, nullptr, FILE_BEGIN)) {
    return ExtendFailed("SetFilePointerEx", handle);
  }
  if (!Win32Calls().setEndOfFile(OsHandle(handle))) return ExtendFailed("SetEndOfFile", handle);
  if (!Win32Calls().setFileValidData(OsHandle(handle), at.QuadPart)) {
    return ExtendFailed("SetFileValidData", handle);
  }
  return true;
}

bool PreallocateFast(FileHandle* handle, PreallocateRequest* request) {
  if (!handle || !request) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  Lock::ScopedMutex lock(PreallocationLock());
  PrivilegeHolder holder;
  bool ok = false;
  if (!Acquire(&holder)) {
    RightsRefused(handle->path);  // the request keeps its status
  } else {
    ok = PreallocateSetValidSize(handle, request->size);
    request->status = ok ? kPreallocateExtended : kPreallocateExtendFailed;
  }
  Release(&holder);
  return ok;
}

bool FillEmptyFile(const char* path, const void* bytes, uint64_t size, bool flush) {
  if (!path || !*path || (!bytes && size)) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  FileStack stack = FileStack::BorrowDefaultBelowStreaming();
  if (!stack.GetTop() || stack.GetTop()->kind != GetSystemLayerOps()) return false;
  SystemPath system;
  if (!system.Set(path, kOpenPathLimit)) return false;
  // Opened as the placeholder's writer opens it (never created here), and
  // filled only while it is empty.
  HANDLE file = TakeKeptHandle(system);
  if (file == INVALID_HANDLE_VALUE)
    file = CreateReleasingKept(system, kOpenRead | kOpenWrite | kOpenShareRead | kOpenExisting, true);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER length;
  bool filled = Win32Calls().getFileSizeEx(file, &length) && length.QuadPart == 0;
  const uint8_t* next = static_cast<const uint8_t*>(bytes);
  uint64_t done = 0;
  while (filled && done < size) {
    const DWORD piece = DWORD(std::min<uint64_t>(size - done, 0x40000000u));
    DWORD written = 0;
    if (!Win32Calls().writeFile(file, next + done, piece, &written, nullptr) || written == 0)
      filled = false;
    else
      done += written;
  }
  // Flushed while the handle is open: no second open to make it durable.
  if (filled && flush && !Win32Calls().flushFileBuffers(file)) filled = false;
  if (!Win32Calls().closeHandle(file)) filled = false;
  return filled;
}

bool PreallocateFastByPath(const char* path, uint32_t flags, PreallocateRequest* request) {
  if (!path || !*path || !request) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  Lock::ScopedMutex lock(PreallocationLock());
  PrivilegeHolder holder;
  if (!Acquire(&holder)) {
    RightsRefused(path);
    Release(&holder);
    return false;
  }
  bool ok = false;
  FileHandle* handle = nullptr;
  if (!CreateParentDirectory(path) ||
      !OpenOnStack(FileStack::BorrowDefault(), path, flags & ~kOpenPreallocateMask, &handle)) {
    SetLastErrorCode(kErrorOpen);
    Report(kErrorOpen, "PreallocateFast/Win - Open - %s", path);
  } else {
    ok = PreallocateSetValidSize(handle, request->size);
    (void)Close(handle);
  }
  request->status = ok ? kPreallocateExtended : kPreallocateExtendFailed;
  Release(&holder);
  return ok;
}

bool GetExecutablePath(char* buffer, uint32_t size) {
  if (!buffer || size < 1) return false;
  buffer[0] = 0;
  WCHAR path[1024];
  const DWORD units = Win32Calls().getModuleFileName(nullptr, path, 1024);
  if (units == 0) return Fail(kErrorInvalid, GetLastError());
  // A full buffer means the name was cut.
  if (units >= 1024) return Fail(kErrorInvalid, ERROR_INSUFFICIENT_BUFFER);
  if (String::WideToUTF8(buffer, size, reinterpret_cast<const WideChar*>(path)) !=
      String::kConvertTerminated) {
    buffer[0] = 0;
    return Fail(kErrorInvalid, ERROR_INSUFFICIENT_BUFFER);
  }
  return true;
}

}  // namespace File
}  // namespace Tessaril
