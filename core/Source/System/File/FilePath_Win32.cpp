// The Windows file layer's path and folder operations: kinds and attributes
// of paths, roots and absolute forms, the working folder, folder walks,
// folder creation (with the open access rights), removal, deletion, moves,
// free space and the volume's sparse-file support. The layer's table and the
// handle operations are in File_Win32.cpp. Only Win32 code lives here.
//
// Texts that the layer writes for the caller (absolute paths, the working
// folder) are never cut: when they do not fit, the call fails with code 8.

// First: windows.h must precede the C++ headers under winelib.
#include "File/File_Win32.h"

#include <cstring>

#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"

using namespace Tessaril::File;
using Tessaril::String::WideChar;

namespace System_File {

namespace {

// A folder every account on the machine may use (users, administrators and
// whoever creates something inside), passed on to everything below it.
const WCHAR kOpenAccessSddl[] = L"D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)";

// Units of the buffers that Win32 fills with a path for the caller.
constexpr DWORD kOutUnits = 1024;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The root's length: 2 for "C:", 3 for "C:\"; through the fourth separator
// of "\\server\share\", the length + 1 when there are fewer; else 0.
size_t RootLength(const char* path) {
  if (!path || !*path) return 0;
  if (path[1] == ':') return IsSeparator(path[2]) ? 3 : 2;
  if (IsSeparator(path[0]) && IsSeparator(path[1])) {
    int separators = 0;
    size_t i = 0;
    for (; path[i]; ++i) {
      if (IsSeparator(path[i]) && ++separators == 4) return i + 1;
    }
    return i + 1;
  }
  return 0;
}

// "\\x..." or "C:\x...": a root and something after it.
bool IsAbsoluteText(const char* path) {
  if (!path || !*path) return false;
  if (IsSeparator(path[0]) && IsSeparator(path[1]) && path[2]) return true;
  return IsLetter(path[0]) && path[1] == ':' && IsSeparator(path[2]) && path[3];
}

// UTF-16 text into the caller's UTF-8 buffer; false ("" written) when it
// does not fit.
bool WideToOut(const WCHAR* text, char* out, uint32_t outSize) {
  if (Tessaril::String::WideToUTF8(out, outSize, reinterpret_cast<const WideChar*>(text)) !=
      Tessaril::String::kConvertTerminated) {
    out[0] = 0;
    return false;
  }
  return true;
}

int32_t KindOf(DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return kPathMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kPathDirectory : kPathFile;
}

int32_t KindOfText(const char* text) {
  SystemPath path;
  if (!path.Set(text)) return kPathMissing;
  return KindOf(Win32Calls().getFileAttributes(path.Wide()));
}

// A reparse point that names another place (a symbolic link, a junction);
// Wine reports its links with the tag 0.
bool IsLinkEntry(const WIN32_FIND_DATAW& data) {
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  constexpr DWORD kNameSurrogate = 0x20000000;  // the tag bit of links and mount points
  return data.dwReserved0 == 0 || (data.dwReserved0 & kNameSurrogate) != 0;
}

// One folder. An existing folder counts as made; an existing file does not.
bool MakeFolder(const char* text, SECURITY_ATTRIBUTES* security) {
  SystemPath path;
  if (!path.Set(text)) return false;
  if (Win32Calls().createDirectory(path.Wide(), security)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS &&
      KindOf(Win32Calls().getFileAttributes(path.Wide())) == kPathDirectory) {
    return true;
  }
  return Fail(kErrorInvalid, error);
}

// Walks up from the full path to the deepest level that exists, then
// creates every missing level on the way back down.
bool MakeFolders(char* work, SECURITY_ATTRIBUTES* security) {
  const size_t length = std::strlen(work);
  const size_t root = RootLength(work);
  const bool absolute = IsAbsoluteText(work);
  uint16_t cuts[kPathLimit + 1];
  size_t cutCount = 0;
  size_t end = length;
  for (;;) {
    const int32_t kind = KindOfText(work);
    if (kind == kPathDirectory) break;
    if (kind == kPathFile) return Fail(kErrorInvalid, ERROR_ALREADY_EXISTS);
    size_t i = end;
    while (i > 0 && !IsSeparator(work[i - 1])) --i;
    if (i == 0) {
      // No separator left: the first component of a relative path is made
      // here; an absolute path whose root is missing cannot be made.
      if (absolute) return Fail(kErrorInvalid, ERROR_PATH_NOT_FOUND);
      if (!MakeFolder(work, security)) return false;
      break;
    }
    const size_t separator = i - 1;
    if (separator == 0) {
      // "\name": the first level below the current drive's root.
      if (!MakeFolder(work, security)) return false;
      break;
    }
    if (root > 0 && separator + 1 < root) return Fail(kErrorInvalid, ERROR_PATH_NOT_FOUND);
    work[separator] = 0;
    cuts[cutCount++] = uint16_t(separator);
    end = separator;
  }
  while (cutCount > 0) {
    work[cuts[--cutCount]] = '\\';
    if (!MakeFolder(work, security)) return false;
  }
  return true;
}

}  // namespace

// ---- kinds, attributes, roots -------------------------------------------------------------------

bool GetPathKindBody(FileStack*, FileStackOp* op) {
  FileInfo* info = op->info ? op->info : &op->inlineInfo;
  info->kind = op->path ? KindOfText(op->path) : kPathMissing;
  op->info = info;
  return true;
}

bool IsReadOnlyBody(FileStack*, FileStackOp* op) {
  SystemPath path;
  if (!path.Set(op->path)) return false;
  const DWORD attributes = Win32Calls().getFileAttributes(path.Wide());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(kErrorInvalid, GetLastError());
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool GetRootLengthBody(FileStack*, FileStackOp* op) {
  op->offset = int64_t(RootLength(op->path));
  return true;
}

bool IsAbsolutePathBody(FileStack*, FileStackOp* op) { return IsAbsoluteText(op->path); }

bool MakeAbsolutePathBody(FileStack*, FileStackOp* op) {
  char* out = op->outText;
  if (!out || op->outSize == 0) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  out[0] = 0;
  if (!op->path || !*op->path) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  SystemPath path;
  if (!path.Set(op->path, kPathLimit, SystemPath::kPlain)) return false;
  WCHAR full[kOutUnits];
  const DWORD units = Win32Calls().getFullPathName(path.Wide(), kOutUnits, full, nullptr);
  if (units == 0) return Fail(kErrorInvalid, GetLastError());
  if (units >= kOutUnits) return Fail(kErrorInvalid, ERROR_INSUFFICIENT_BUFFER);
  if (!WideToOut(full, out, op->outSize)) return Fail(kErrorInvalid, ERROR_INSUFFICIENT_BUFFER);
  size_t length = 0;
  for (; out[length]; ++length) {
    if (out[length] == '\\') out[length] = '/';
  }
  const size_t inLength = path.TextLength();
  if (IsSeparator(op->path[inLength - 1])) {
    // A folder named with its separator keeps exactly one.
    while (length > 1 && out[length - 1] == '/' && out[length - 2] == '/') out[--length] = 0;
    if (length == 0 || out[length - 1] != '/') {
      if (length + 2 > op->outSize) {
        out[0] = 0;
        return Fail(kErrorInvalid, ERROR_INSUFFICIENT_BUFFER);
      }
      out[length++] = '/';
      out[length] = 0;
    }
  }
  return true;
}

// ---- the working folder -------------------------------------------------------------------------

bool GetWorkingDirectoryBody(FileStack*, FileStackOp* op) {
  if (!op->outText || op->outSize == 0) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  op->outText[0] = 0;
  WCHAR folder[kOutUnits];
  const DWORD units = Win32Calls().getCurrentDirectory(kOutUnits, folder);
  if (units == 0) return Fail(kErrorInvalid, GetLastError());
  if (units >= kOutUnits) return Fail(kErrorInvalid, ERROR_INSUFFICIENT_BUFFER);
  if (!WideToOut(folder, op->outText, op->outSize)) {
    return Fail(kErrorInvalid, ERROR_INSUFFICIENT_BUFFER);
  }
  return true;
}

bool SetWorkingDirectoryBody(FileStack*, FileStackOp* op) {
  SystemPath path;
  if (!path.Set(op->path, kPathLimit, SystemPath::kPlain)) return false;
  if (Win32Calls().setCurrentDirectory(path.Wide())) return true;
  return Fail(kErrorInvalid, GetLastError());
}

// ---- folders ------------------------------------------------------------------------------------

bool ProcessDirFastBody(FileStack*, FileStackOp* op) {
  const char* folder = op->path;
  if (!folder || !*folder || !op->walkCallback) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  // The folder, one separator of the kind it uses first, and "*".
  char pattern[kPathLimit + 1];
  const size_t length = std::strlen(folder);
  if (length + 2 > kPathLimit) return Fail(kErrorInvalid, ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(pattern, folder, length + 1);
  if (!Tessaril::String::AppendTrailingSeparator(pattern, sizeof(pattern), 0)) {
    return Fail(kErrorInvalid, ERROR_FILENAME_EXCED_RANGE);
  }
  const size_t withSeparator = std::strlen(pattern);
  pattern[withSeparator] = '*';
  pattern[withSeparator + 1] = 0;
  SystemPath path;
  if (!path.Set(pattern)) return false;

  WIN32_FIND_DATAW data;
  const HANDLE find = Win32Calls().findFirstFile(path.Wide(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder without entries (a volume's empty root has not even "."
    // and "..") is walked, not an error.
    if (error == ERROR_FILE_NOT_FOUND && KindOfText(folder) == kPathDirectory) return true;
    return Fail(kErrorInvalid, error);
  }
  bool result = true;
  do {
    const WCHAR* name = data.cFileName;
    if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
    char utf8[1024];
    if (!WideToOut(name, utf8, sizeof(utf8))) {
      continue;  // cannot happen: a name has at most 255 units
    }
    WalkEntry entry{};
    entry.folder = folder;
    entry.name = utf8;
    entry.user = op->walkUser;
    entry.isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
    entry.isLink = IsLinkEntry(data) ? 1 : 0;
    if (!op->walkCallback(&entry)) {
      result = false;
      break;
    }
  } while (Win32Calls().findNextFile(find, &data));
  Win32Calls().findClose(find);
  return result;
}

bool CreateDirectoryBody(FileStack*, FileStackOp* op) {
  SystemPath path;
  if (!path.Set(op->path)) return false;
  char work[kPathLimit + 1];
  std::memcpy(work, path.Text(), path.TextLength() + 1);

  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof(security);
  security.bInheritHandle = FALSE;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (op->openPermissions) {
    if (!Win32Calls().convertSddl(kOpenAccessSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
      return Fail(kErrorInvalid, GetLastError());
    }
    security.lpSecurityDescriptor = descriptor;
  }
  SECURITY_ATTRIBUTES* attributes = op->openPermissions ? &security : nullptr;
  const bool made = op->recursive ? MakeFolders(work, attributes) : MakeFolder(work, attributes);
  if (descriptor) {
    const DWORD error = GetLastError();
    Win32Calls().localFree(descriptor);
    SetLastError(error);
  }
  return made;
}

bool RemoveDirectoryBody(FileStack*, FileStackOp* op) {
  (void)ReleaseKeptHandles();
  if (op->recursive) {
    if (!op->path) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
    return DeleteDirectoryContents(op->path, false) && Tessaril::File::RemoveDirectory(op->path);
  }
  SystemPath path;
  if (!path.Set(op->path)) return false;
  return Win32Calls().removeDirectory(path.Wide()) != FALSE;
}

bool DeleteBody(FileStack*, FileStackOp* op) {
  (void)ReleaseKeptHandles();
  SystemPath path;
  if (!path.Set(op->path)) return false;
  return Win32Calls().deleteFile(path.Wide()) != FALSE;
}

bool MoveBody(FileStack*, FileStackOp* op) {
  (void)ReleaseKeptHandles();
  SystemPath from;
  SystemPath to;
  if (!from.Set(op->path) || !to.Set(op->secondPath)) return false;
  return Win32Calls().moveFile(from.Wide(), to.Wide()) != FALSE;
}

// ---- volumes ------------------------------------------------------------------------------------

bool GetFreeSpaceBody(FileStack*, FileStackOp* op) {
  if (!op->path || !*op->path) return Fail(kErrorInvalid, ERROR_INVALID_PARAMETER);
  SystemPath whole;
  if (!whole.Set(op->path)) return false;

  // The folder part; a name without one is measured on its drive ("C:name")
  // or on the current folder's volume.
  char folder[kPathLimit + 1];
  const char* text = whole.Text();
  size_t cut = whole.TextLength();
  while (cut > 0 && text[cut - 1] != '\\') --cut;
  if (cut == 0) cut = RootLength(text) == 2 ? 2 : 0;
  std::memcpy(folder, text, cut);
  folder[cut] = 0;

  SystemPath folderPath;
  const WCHAR* target = nullptr;
  WCHAR shortForm[MAX_PATH];
  if (cut > 0) {
    if (!folderPath.Set(folder)) return false;
    target = folderPath.Wide();
    const DWORD units = Win32Calls().getShortPathName(target, shortForm, MAX_PATH);
    if (units > 0 && units < MAX_PATH) target = shortForm;
  }
  ULARGE_INTEGER available;
  if (Win32Calls().getDiskFreeSpaceEx(target, &available, nullptr, nullptr)) {
    op->offset = int64_t(available.QuadPart);
    return true;
  }
  DWORD error = GetLastError();
  // A path that does not exist (yet) is measured at its root.
  const size_t root = RootLength(text);
  if (!IsDiskFull(error) && root > 0) {
    char rootText[kPathLimit + 1];
    const size_t rootLength = root < whole.TextLength() ? root : whole.TextLength();
    std::memcpy(rootText, text, rootLength);
    rootText[rootLength] = 0;
    SystemPath rootPath;
    if (rootPath.Set(rootText) &&
        Win32Calls().getDiskFreeSpaceEx(rootPath.Wide(), &available, nullptr, nullptr)) {
      op->offset = int64_t(available.QuadPart);
      return true;
    }
    error = GetLastError();
  }
  return Fail(kErrorInvalid, error);
}

bool VolumeSupportsSparseBody(FileStack*, FileStackOp* op) {
  op->answer = 0;
  SystemPath path;
  if (!path.Set(op->path, kPathLimit, SystemPath::kPlain)) return false;
  DWORD flags = 0;
  if (!Win32Calls().getVolumeInformation(path.Wide(), nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                         0)) {
    return Fail(kErrorInvalid, GetLastError());
  }
  op->answer = (flags & FILE_SUPPORTS_SPARSE_FILES) ? 1 : 0;
  return true;
}

}  // namespace System_File
