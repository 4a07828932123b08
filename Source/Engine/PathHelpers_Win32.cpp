// Windows bodies of the link queries of the path helpers: the attributes of
// a name are those of a reparse point itself, and the final path of an open
// folder has every symbolic link and junction on the way resolved.
#include <windows.h>

#include "Engine/PathHelpers.h"

namespace {

// "\\?\C:\x" as "C:\x", "\\?\UNC\server\share" as "\\server\share".
ByteString WithoutLongPrefix(const ByteString& path) {
  if (path.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\\\" + path.substr(8);
  if (path.compare(0, 4, "\\\\?\\") == 0) return path.substr(4);
  return path;
}

}  // namespace

bool PathEntryExists(const ByteString& path) {
  if (path.empty()) return false;
  const WideString wide = WideFromUtf8(ToWindowsPath(path));
  return GetFileAttributesW(reinterpret_cast<const WCHAR*>(wide.c_str())) != INVALID_FILE_ATTRIBUTES;
}

bool ResolvePathLinks(const ByteString& path, ByteString& resolved) {
  resolved.clear();
  if (path.empty()) return false;
  const WideString wide = WideFromUtf8(ToWindowsPath(path));
  // No access asked: the handle only names the object (backup semantics
  // open folders too).
  HANDLE handle = CreateFileW(reinterpret_cast<const WCHAR*>(wide.c_str()), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  WCHAR buffer[1024];
  const DWORD length = GetFinalPathNameByHandleW(handle, buffer, sizeof(buffer) / sizeof(buffer[0]),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(handle);
  if (length == 0 || length >= sizeof(buffer) / sizeof(buffer[0])) return false;
  resolved = WithoutLongPrefix(
      Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(buffer)));
  return !resolved.empty();
}
