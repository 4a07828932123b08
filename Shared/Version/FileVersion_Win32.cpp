// Win32 body of the file-version reader: the fixed file information of the
// file's version resource.
//
// The resource comes from someone else's file. VerQueryValueW trusts the
// block it is given (it scans the key for its terminator and follows the
// lengths), so the block is checked first: its length must lie inside the
// data and its key must be "VS_VERSION_INFO"; the root it answers must lie
// inside the data and carry the fixed information's signature.
#include <windows.h>

#include "Tessaril/Buffer.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Version/Version.h"

namespace Version {

namespace {

constexpr DWORD kFixedInfoSignature = 0xFEEF04BD;

/// A version block that VerQueryValueW can walk without leaving the data:
/// length, value length and type, then the terminated key.
bool IsVersionBlock(const uint8_t* data, DWORD size) {
  static const char kKey[] = "VS_VERSION_INFO";
  const DWORD header = 6 + 2 * sizeof kKey;
  if (size < header) return false;
  const DWORD length = data[0] | DWORD(data[1]) << 8;
  if (length < header || length > size) return false;
  for (size_t i = 0; i < sizeof kKey; ++i)
    if (data[6 + 2 * i] != uint8_t(kKey[i]) || data[7 + 2 * i] != 0) return false;
  return true;
}

}  // namespace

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
  if (size == 0 || !data.Resize(size) || !GetFileVersionInfoW(wide, 0, size, data.Data()) ||
      !IsVersionBlock(data.Data(), size))
    return false;
  void* root = nullptr;
  UINT rootSize = 0;
  if (!VerQueryValueW(data.Data(), L"\\", &root, &rootSize) || !root || rootSize < sizeof(VS_FIXEDFILEINFO))
    return false;
  const auto* at = static_cast<const uint8_t*>(root);
  if (at < data.Data() || at + sizeof(VS_FIXEDFILEINFO) > data.Data() + size) return false;
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(root);
  if (info->dwSignature != kFixedInfoSignature) return false;
  parts[0] = HIWORD(info->dwFileVersionMS);
  parts[1] = LOWORD(info->dwFileVersionMS);
  parts[2] = HIWORD(info->dwFileVersionLS);
  parts[3] = LOWORD(info->dwFileVersionLS);
  return true;
}

}  // namespace Version
