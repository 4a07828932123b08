// Private header of the Windows file layer (File*_Win32.cpp): the table of
// Win32 calls the layer makes, the path form handed to them, and the helpers
// its bodies share. Only Win32 bodies and their tests include it.
//
// Every Win32 call of the layer goes through Win32Calls(), so that a test
// can make one fail (a full volume, a refused privilege, a volume without
// sparse files) without touching layer code. Tests replace entries and put
// the defaults back (ResetWin32Calls) before they return.
#pragma once

#include <windows.h>
// Need windows.h first.
#include <sddl.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdint>

#include "Tessaril/File.h"

namespace System_File {

/// The Win32 calls of the layer, one pointer per function, each of the
/// function's own type.
struct Win32FileCalls {
  decltype(&::CreateFileW) createFile;                        // Open, Reopen
  decltype(&::CloseHandle) closeHandle;                       // Close, Reopen, tokens
  decltype(&::ReadFile) readFile;                             // the read core
  decltype(&::WriteFile) writeFile;                           // the write core
  decltype(&::SetFilePointerEx) setFilePointerEx;             // positions, sizes
  decltype(&::SetEndOfFile) setEndOfFile;                     // sizes, preallocation
  decltype(&::GetFileSizeEx) getFileSizeEx;                   // info, EOF check, MakeSparse
  decltype(&::GetCompressedFileSizeW) getCompressedFileSize;  // info
  decltype(&::GetFileAttributesW) getFileAttributes;          // kinds, IsReadOnly
  decltype(&::GetFileAttributesExW) getFileAttributesEx;      // info
  decltype(&::SetFileAttributesW) setFileAttributes;          // SetFileInfo
  decltype(&::SetFileTime) setFileTime;                       // SetFileInfo
  decltype(&::FlushFileBuffers) flushFileBuffers;             // Flush
  decltype(&::GetFileInformationByHandle) getFileInformationByHandle;  // ZeroRange
  decltype(&::DeviceIoControl) deviceIoControl;                        // sparse files
  decltype(&::GetVolumeInformationW) getVolumeInformation;             // VolumeSupportsSparse
  decltype(&::FindFirstFileW) findFirstFile;                           // ProcessDirFast
  decltype(&::FindNextFileW) findNextFile;                             // ProcessDirFast
  decltype(&::FindClose) findClose;                                    // ProcessDirFast
  decltype(&::CreateDirectoryW) createDirectory;                       // CreateDirectory
  decltype(&::RemoveDirectoryW) removeDirectory;                       // RemoveDirectory
  decltype(&::DeleteFileW) deleteFile;                                 // Delete
  decltype(&::MoveFileW) moveFile;                                     // Move
  decltype(&::GetDiskFreeSpaceExW) getDiskFreeSpaceEx;                 // GetFreeSpace
  decltype(&::GetShortPathNameW) getShortPathName;                     // GetFreeSpace
  decltype(&::GetFullPathNameW) getFullPathName;          // MakeAbsolutePath, long paths
  decltype(&::GetCurrentDirectoryW) getCurrentDirectory;  // GetWorkingDirectory
  decltype(&::SetCurrentDirectoryW) setCurrentDirectory;  // SetWorkingDirectory
  decltype(&::ConvertStringSecurityDescriptorToSecurityDescriptorW) convertSddl;  // open access
  decltype(&::LocalFree) localFree;                          // the converted descriptor
  decltype(&::GetModuleFileNameW) getModuleFileName;         // GetExecutablePath
  decltype(&::GetVersionExA) getVersionEx;                   // the positioned-I/O choice
  decltype(&::OpenProcessToken) openProcessToken;            // preallocation rights
  decltype(&::LookupPrivilegeValueW) lookupPrivilegeValue;   // preallocation rights
  decltype(&::GetTokenInformation) getTokenInformation;      // preallocation rights
  decltype(&::AdjustTokenPrivileges) adjustTokenPrivileges;  // preallocation rights
  decltype(&::SetFileValidData) setFileValidData;            // extension without writing
};

/// The live table.
Win32FileCalls& Win32Calls();
/// Puts every entry back to the real Win32 function.
void ResetWin32Calls();

/// Longest UTF-8 path the layer accepts (bytes, terminator not counted);
/// Open keeps one byte less. A longer path fails with code 8, never cut.
constexpr size_t kPathLimit = 1023;
constexpr size_t kOpenPathLimit = 1022;
/// From this many UTF-16 units on, a path goes to Win32 in its absolute
/// "\\?\" form, which the classic MAX_PATH limit (and CreateDirectoryW's
/// 248) does not apply to.
constexpr size_t kLongPathUnits = 248;
/// Units of the system form: the longest path made absolute, with its prefix.
constexpr size_t kSystemPathUnits = 2048;

/// A UTF-8 path turned into the form the Win32 calls take: slashes become
/// backslashes, the text becomes UTF-16, and a long path becomes absolute
/// with the "\\?\" (or "\\?\UNC\") prefix. Paths that already carry a
/// "\\?\" or "\\.\" prefix are passed as they are.
class SystemPath {
 public:
  SystemPath() {
    text_[0] = 0;
    wide_[0] = 0;
  }
  SystemPath(const SystemPath&) = delete;
  SystemPath& operator=(const SystemPath&) = delete;

  /// kLong gives long paths their "\\?\" form; kPlain keeps the text as
  /// it is (for calls that resolve it themselves or keep it).
  enum Form { kLong, kPlain };

  /// False, with code 8 and the system error set, for a null path, a path
  /// over `limit` bytes, or one whose system form does not fit.
  [[nodiscard]] bool Set(const char* path, size_t limit = kPathLimit, Form form = kLong);
  /// The UTF-8 text with backslashes.
  const char* Text() const { return text_; }
  size_t TextLength() const { return length_; }
  /// The text for the Win32 call.
  const WCHAR* Wide() const { return wide_; }

 private:
  char text_[kPathLimit + 2];     // UTF-8 with backslashes, terminated
  size_t length_ = 0;             // bytes of text_
  WCHAR wide_[kSystemPathUnits];  // the Win32 form, terminated
};

/// Full-disk system errors (ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL).
inline bool IsDiskFull(DWORD error) {
  return error == ERROR_HANDLE_DISK_FULL || error == ERROR_DISK_FULL;
}

/// Stores the system error and the code; false, so that bodies can return it.
bool Fail(int32_t code, DWORD osError);
/// Pushes a record of facility 1 with the formatted message (the code is not stored).
void Report(int32_t code, const char* format, ...);

/// The handle's Win32 HANDLE; INVALID_HANDLE_VALUE for a null record.
inline HANDLE OsHandle(const Tessaril::File::FileHandle* handle) {
  return handle ? reinterpret_cast<HANDLE>(handle->osHandle) : INVALID_HANDLE_VALUE;
}
inline bool IsOpen(const Tessaril::File::FileHandle* handle) {
  HANDLE h = OsHandle(handle);
  return h != INVALID_HANDLE_VALUE && h != nullptr;
}

/// The information of an open file is about to change (a write, a size
/// change): a refresh running meanwhile will not mark it valid.
inline void MarkChanged(Tessaril::File::FileHandle* handle) {
  handle->changes.fetch_add(1);
  handle->infoValid = 0;
}

/// A placeholder's handle, kept from its creation for the first open of
/// its path (CreateEmptyFileForFill): under Wine every open and every close
/// is a round trip to its server. The handle was made as a fill opens it
/// (read and write, shared for reading): an open asking exactly that takes
/// it, any other open of the path closes it first. Whatever may meet a kept
/// handle (a delete, a move, a copy, a folder's removal, or an open that
/// found the file shared away) closes them all first, so that nothing of
/// ours ever finds the file held.
bool KeepHandle(const SystemPath& path, HANDLE handle);
/// The path's kept handle, no longer kept; INVALID_HANDLE_VALUE for none.
HANDLE TakeKeptHandle(const SystemPath& path);
/// Closes the path's kept handle, if one is kept.
void ReleaseKeptHandle(const SystemPath& path);
/// Closes every kept handle; true when there was one.
bool ReleaseKeptHandles();
/// CreateFileW for the flags, the path's kept handle closed first; when the
/// file was shared away while handles were kept, all of them are closed
/// and the open is tried once more.
HANDLE CreateReleasingKept(const SystemPath& path, uint32_t flags, bool mustExist);
/// True when an open with these flags gets what the kept handle is.
bool AdoptsKeptHandle(uint32_t flags);

/// FileInfo attribute bits from Win32 attributes and back.
uint32_t AttributesFromWin32(DWORD attributes);
DWORD AttributesToWin32(uint32_t attributes);

// FILETIME (100 ns since 1601-01-01 UTC) and Timestamp (ns since
// 2000-01-01 UTC); values outside the Timestamp's range saturate. Not
// Time::FromFileTime and Time::ToFileTime (Time.h), whose arithmetic differs
// at two points: they saturate file times before 1707 (FILETIME 0 among
// them) to INT64_MIN where this gives -INT64_MAX, and they round negative
// timestamps toward negative infinity where this truncates toward zero.
Tessaril::Time::Timestamp FileTimeToTimestamp(const FILETIME& time);
FILETIME TimestampToFileTime(Tessaril::Time::Timestamp time);

/// FileInfo fields from GetFileAttributesExW's record (times, attributes, kind).
void FillFromAttributeData(const WIN32_FILE_ATTRIBUTE_DATA& data, Tessaril::File::FileInfo* info);
/// GetCompressedFileSizeW of the path; false with the system error in *error.
bool CompressedSize(const SystemPath& path, uint64_t* size, DWORD* error);

// Slot bodies of FilePath_Win32.cpp (the table is in File_Win32.cpp).
using Tessaril::File::FileStack;
using Tessaril::File::FileStackOp;
bool VolumeSupportsSparseBody(FileStack* stack, FileStackOp* op);
bool SetWorkingDirectoryBody(FileStack* stack, FileStackOp* op);
bool GetWorkingDirectoryBody(FileStack* stack, FileStackOp* op);
bool ProcessDirFastBody(FileStack* stack, FileStackOp* op);
bool GetPathKindBody(FileStack* stack, FileStackOp* op);
bool GetFreeSpaceBody(FileStack* stack, FileStackOp* op);
bool GetRootLengthBody(FileStack* stack, FileStackOp* op);
bool IsAbsolutePathBody(FileStack* stack, FileStackOp* op);
bool IsReadOnlyBody(FileStack* stack, FileStackOp* op);
bool MakeAbsolutePathBody(FileStack* stack, FileStackOp* op);
bool CreateDirectoryBody(FileStack* stack, FileStackOp* op);
bool MoveBody(FileStack* stack, FileStackOp* op);
bool RemoveDirectoryBody(FileStack* stack, FileStackOp* op);
bool DeleteBody(FileStack* stack, FileStackOp* op);

/// Chooses the positioned-I/O form again on the next positioned call (tests
/// of the form for systems before Windows 2000).
void ResetPositionedIoChoice();

}  // namespace System_File

namespace Tessaril {
namespace File {

/// The positioned transfers: (handle, buffer, offset, in-out count). Both
/// start at the binding functions, which choose the form once per process.
struct PositionedOffset {
  int64_t offset;  // where the transfer starts
};
typedef bool (*PositionedTransfer)(FileHandle* handle, void* buffer, const PositionedOffset* at,
                                   uint32_t* count);
bool BindPositionedRead(FileHandle* handle, void* buffer, const PositionedOffset* at,
                        uint32_t* count);
bool BindPositionedWrite(FileHandle* handle, void* buffer, const PositionedOffset* at,
                         uint32_t* count);

/// Extends an open file to `size` without writing it: position, end of file,
/// valid data length. Needs the manage-volume privilege enabled.
[[nodiscard]] bool PreallocateSetValidSize(FileHandle* handle, uint64_t size);

}  // namespace File
}  // namespace Tessaril
