// Win32 body of named shared memory: page-file mappings, which the system
// keeps while any process holds one.
#include <windows.h>

#include "SharedMemoryInternal.h"
#include "Tessaril/Memory.h"
#include "Tessaril/SharedMemory.h"

namespace Tessaril {
namespace Memory {

int SharedMemoryOpen(const char* path, uint32_t size, SharedMemory** block) {
  *block = nullptr;
  SharedMemory* record = SharedMemoryNewRecord(path, size);
  if (!record) return kSharedMemoryFailed;
  WCHAR name[kSharedMemoryNameSize];
  for (size_t i = 0; i < kSharedMemoryNameSize; ++i) name[i] = static_cast<WCHAR>(record->name[i]);

  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
  const bool existed = mapping && GetLastError() == ERROR_ALREADY_EXISTS;
  if (!mapping || mapping == INVALID_HANDLE_VALUE) {
    FreeTagged(record, 0, __FILE__, __LINE__, "SharedMemory");
    return kSharedMemoryFailed;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (!view) {
    CloseHandle(mapping);
    FreeTagged(record, 0, __FILE__, __LINE__, "SharedMemory");
    return kSharedMemoryFailed;
  }
  record->size = size;
  record->mapping = mapping;
  record->view = view;
  *block = record;
  return existed ? kSharedMemoryOpened : kSharedMemoryCreated;
}

void SharedMemoryClose(SharedMemory* block) {
  if (!block) return;
  const bool unmapped = UnmapViewOfFile(block->view) != 0;
  const bool closed = CloseHandle(static_cast<HANDLE>(block->mapping)) != 0;
  // A record whose handle could not be closed stays: it still names the mapping.
  if (unmapped && closed) FreeTagged(block, 0, __FILE__, __LINE__, "SharedMemory");
}

}  // namespace Memory
}  // namespace Tessaril
