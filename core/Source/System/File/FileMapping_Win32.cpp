// Windows body of file mappings: CreateFileMapping and MapViewOfFile of the
// handle's file, on fixed disks and RAM disks only. There the system refuses
// to shrink a file that has a mapped view, so the bytes cannot vanish under
// a reader (removable and network drives can: they are refused).
#include <windows.h>

#include <cstdint>

#include "File/FileMappingInternal.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace File {
namespace {

bool Fail(int32_t code, DWORD osError, const char* message) {
  SetLastOSError(uint32_t(osError));
  SetLastErrorCode(code);
  ReportError(code, message, kFacilityFile);
  return false;
}

bool IsMappableVolume(const char* path) {
  if (!path || !*path) return false;
  String::Utf8ToWide wide(path);
  if (!wide.Valid()) return false;
  WCHAR root[MAX_PATH + 1];
  if (!GetVolumePathNameW(reinterpret_cast<const WCHAR*>(wide.Get()), root, MAX_PATH + 1)) return false;
  const UINT type = GetDriveTypeW(root);
  return type == DRIVE_FIXED || type == DRIVE_RAMDISK;
}

}  // namespace

bool GetFileIdentity(FileHandle* handle, uint64_t id[2], uint64_t* size) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle->osHandle), &information))
    return Fail(kErrorInvalid, GetLastError(), "MapFile - no information of the file");
  id[0] = information.dwVolumeSerialNumber;
  id[1] = (uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  *size = (uint64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  return true;
}

// The system refuses to shrink a file with a mapped view.
bool MappedRangeStands(FileHandle*, const FileMapping*) { return true; }

bool MapFileRegion(FileHandle* handle, uint32_t, FileMapping* mapping) {
  if (!IsMappableVolume(handle->path)) return Fail(kErrorUnsupported, 0, "MapFile - not a fixed disk");
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const uint64_t granule = system.dwAllocationGranularity ? system.dwAllocationGranularity : 65536;
  const uint64_t start = mapping->offset / granule * granule;
  const uint64_t lead = mapping->offset - start;
  if (mapping->size > SIZE_MAX - lead) return Fail(kErrorUnsupported, 0, "MapFile - the range does not fit");
  mapping->regionSize = mapping->size + lead;
  HANDLE object = CreateFileMappingW(reinterpret_cast<HANDLE>(handle->osHandle), nullptr, PAGE_READONLY, 0, 0,
                                     nullptr);
  if (!object) return Fail(kErrorUnsupported, GetLastError(), "MapFile - CreateFileMapping failed");
  void* view = MapViewOfFile(object, FILE_MAP_READ, DWORD(start >> 32), DWORD(start & 0xFFFFFFFFu),
                             SIZE_T(mapping->regionSize));
  if (!view) {
    const DWORD error = GetLastError();
    CloseHandle(object);
    return Fail(kErrorUnsupported, error, "MapFile - MapViewOfFile failed");
  }
  mapping->osMapping = reinterpret_cast<intptr_t>(object);
  mapping->base = view;
  mapping->bytes = static_cast<const uint8_t*>(view) + lead;
  return true;
}

void UnmapFileRegion(FileMapping* mapping) {
  (void)UnmapViewOfFile(mapping->base);
  (void)CloseHandle(reinterpret_cast<HANDLE>(mapping->osMapping));
}

// The system reads ahead in mapped files by itself.
void AdviseFileRegion(FileMapping*, const uint8_t*, uint64_t, uint32_t) {}

}  // namespace File
}  // namespace Tessaril
