// The Windows Defender step: real-time protection that was on when the
// installer started is on again when it ends, through the Defender client
// library, loaded for the length of one call when it is there.
#include <windows.h>
#include <shlobj.h>

#include "Engine/StringHelpers.h"
#include "InstallerWindow.h"
#include "WindowsText.h"

namespace {

using StatusFunction = HRESULT(WINAPI*)(DWORD* status);
using EnableFunction = HRESULT(WINAPI*)(DWORD enable);

}  // namespace

ByteString GetDefenderClientPath() {
  WCHAR folder[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE) || !folder[0]) return ByteString();
  ByteString path = Utf8FromWide(WideString(reinterpret_cast<const Tessaril::String::WideChar*>(folder)));
  if (path.back() != '\\') path += '\\';
  return path + "Windows Defender\\mpclient.dll";
}

bool UpdateWindowsDefender(bool restoring) {
  const ByteString path = GetDefenderClientPath();
  if (path.empty()) return false;
  HMODULE library = LoadLibraryW(Wide(WideFromUtf8(path)));
  if (!library) return false;
  const StatusFunction status = reinterpret_cast<StatusFunction>(reinterpret_cast<void*>(GetProcAddress(library, "WDStatus")));
  const EnableFunction enable = reinterpret_cast<EnableFunction>(reinterpret_cast<void*>(GetProcAddress(library, "WDEnable")));
  bool answer = false;
  DWORD state = 0;
  if (status && enable && status(&state) == 0 && ((!restoring && state == 1) || (restoring && state == 0)))
    answer = enable(1) == 0;
  FreeLibrary(library);
  return answer;
}
