// Win32 body of the volume sector-size query: only Win32 code lives here.
//
// GetDiskFreeSpaceW wants the volume's root, so the root of the path is
// found first (GetVolumePathNameW); either call failing gives 0.
#include <windows.h>

#include "Tessaril/String.h"
#include "ZFileIOLayers.h"

static_assert(sizeof(WCHAR) == sizeof(Tessaril::String::WideChar), "WCHAR must be a 16-bit unit");

uint32_t ZFileQueryVolumeSectorSize(const char* path) {
  if (!path || !*path) return 0;
  Tessaril::String::Utf8ToWide wide(path);
  if (!wide.Valid()) return 0;
  WCHAR root[MAX_PATH + 1];
  if (!GetVolumePathNameW(reinterpret_cast<const WCHAR*>(wide.Get()), root, MAX_PATH + 1)) return 0;
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (!GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) return 0;
  return bytesPerSector;
}
