// Win32 half of the resource lookup: the temporary data root in the user's
// temporary folder. Windows volumes ignore case as the data do, so found
// files need no case check.
#include <windows.h>

#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "ResourceLookupPlatform.h"
#include "Tessaril/Time.h"

namespace {

// Names tried before giving up: another folder of the same name is a
// leftover of an earlier run or someone else's, never ours to use.
constexpr int kNameAttempts = 16;

}  // namespace

ByteString GetSystemTempFolder() {
  WCHAR folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return ByteString();
  return Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(folder));
}

bool CreateUniqueTempFolder(const ByteString& base, ByteString& path) {
  path.clear();
  uint32_t number = static_cast<uint32_t>(Tessaril::Time::GetMicroseconds());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++number) {
    const ByteString candidate = FormatString("%sTessaril Installer Temporary Data - %08x\\", base.c_str(), number);
    // The system's call itself, which fails for a folder that exists (the
    // file layer's counts an existing folder as made).
    const WideString wide = WideFromUtf8(ToWindowsPath(candidate));
    if (CreateDirectoryW(reinterpret_cast<const WCHAR*>(wide.c_str()), nullptr)) {
      path = candidate;
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

void RemoveAtNextRestart(const ByteString& path) {
  const WideString wide = WideFromUtf8(ToWindowsPath(path));
  (void)MoveFileExW(reinterpret_cast<const WCHAR*>(wide.c_str()), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

bool CheckFoundFileCase(const ByteString&, const ByteString&) { return true; }
