// Win32 body of the folder flush. NTFS writes its folder entries through its
// own journal, so a rename stands once MoveFileEx returns; a folder handle
// opened for writing (backup semantics) is still flushed where the volume
// allows it, for file systems without such a journal.
#include <windows.h>

#include "FolderFlush.h"

bool FlushFolder(const ByteString& folder) {
  const WideString wide = WideFromUtf8(folder);
  HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A folder that exists but may not be opened for writing (no privilege):
    // its entries are the volume's journal's to keep.
    const DWORD attributes = GetFileAttributesW(reinterpret_cast<LPCWSTR>(wide.c_str()));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  const bool flushed = FlushFileBuffers(handle) != 0;
  const DWORD error = flushed ? ERROR_SUCCESS : GetLastError();
  CloseHandle(handle);
  return flushed || error == ERROR_INVALID_FUNCTION;
}
