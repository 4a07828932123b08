// Win32 body of the resource reader: the component description resource of
// a module loaded as data, so that none of its code runs.
#include <windows.h>

#include <cstring>

#include "Tessaril/String.h"
#include "Version/ComponentReaders.h"

namespace Version {

bool ReadResourceComponents(const char* path, ComponentRecordList* records) {
  records->clear();
  const Tessaril::String::Utf8ToWide widePath(path);
  if (!widePath.Valid()) return false;
  HMODULE module = LoadLibraryExW(reinterpret_cast<const WCHAR*>(widePath.Get()), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return false;
  bool result = false;
  if (HRSRC found = FindResourceExW(module, L"TESSARILCOMPONENT", L"TESSARILCOMPONENT", 0)) {
    HGLOBAL loaded = LoadResource(module, found);
    const auto* bytes = static_cast<const char*>(loaded ? LockResource(loaded) : nullptr);
    const DWORD size = SizeofResource(module, found);
    if (bytes) {
      // The resource need not hold a terminator: the text ends at its size.
      const void* zero = std::memchr(bytes, 0, size);
      const size_t length = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : size;
      result = ParseComponentXml(records, path, bytes, length);
    }
    if (loaded) FreeResource(loaded);
  }
  FreeLibrary(module);
  return result;
}

}  // namespace Version
