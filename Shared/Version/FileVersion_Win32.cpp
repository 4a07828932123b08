// Win32 body of the file-version reader: the fixed file information of the
// file's version resource.
#include <windows.h>

#include "Tessaril/Buffer.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Version/Version.h"

namespace Version {

bool ReadFileVersionNumbers(const char* path, VersionNumbers* numbers) {
  int32_t* parts = numbers->parts;
  parts[0] = parts[1] = parts[2] = parts[3] = 0;
  if (Tessaril::File::GetPathKind(path) != Tessaril::File::kPathFile) return false;
  const Tessaril::String::Utf8ToWide widePath(path);
  if (!widePath.Valid()) return false;
  const WCHAR* wide = reinterpret_cast<const WCHAR*>(widePath.Get());
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide, &ignored);
  Tessaril::Util::Buffer<0, uint8_t> data;
  if (size == 0 || !data.Resize(size) || !GetFileVersionInfoW(wide, 0, size, data.Data())) return false;
  void* root = nullptr;
  UINT rootSize = 0;
  if (!VerQueryValueW(data.Data(), L"\\", &root, &rootSize) || !root || rootSize < sizeof(VS_FIXEDFILEINFO))
    return false;
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(root);
  parts[0] = HIWORD(info->dwFileVersionMS);
  parts[1] = LOWORD(info->dwFileVersionMS);
  parts[2] = HIWORD(info->dwFileVersionLS);
  parts[3] = LOWORD(info->dwFileVersionLS);
  return true;
}

}  // namespace Version
