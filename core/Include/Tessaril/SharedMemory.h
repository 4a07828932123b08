// Named shared memory: a block of bytes that every process asking for the
// same file path and size reaches. The name is the MD5 of the path (lower
// case, separators as '\') followed by the size in decimal, as 32 upper-case
// hexadecimal digits, so "C:/Data/x" and "c:\data\X" meet.
//
// Windows: a mapping of the page file, gone when its last holder closes it.
// POSIX: a shm_open object of the same name (its first 30 digits: Darwin
// allows 31 characters) with a count of holders ahead of the caller's bytes;
// the last holder's close unlinks the name, so that, as on Windows, the next
// open creates a fresh, zeroed block. A holder that dies without closing
// keeps the name until the system restarts.
//
// Bodies: core/Source/System/Memory/SharedMemory.cpp (the name and record),
// SharedMemory_Win32.cpp, macos/System/SharedMemory_MacOSX.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessaril {
namespace Memory {

/// One open block, made by SharedMemoryOpen (tagged allocation), freed by
/// SharedMemoryClose.
struct SharedMemory {
  char name[33];     // the 32-digit name, terminated
  uint32_t size;     // bytes of the block
  void* mapping;     // Windows: the mapping's handle; POSIX: the start of the mapped region
  void* view;        // the block's bytes
};

/// Results of SharedMemoryOpen.
enum : int {
  kSharedMemoryFailed = 0,   // *block is not usable
  kSharedMemoryCreated = 1,  // made by this call; its bytes are zero
  kSharedMemoryOpened = 2,   // a block of that name existed and was opened
};

/// Size of a name buffer.
constexpr size_t kSharedMemoryNameSize = 33;

/// Opens or creates the block of the path and size. A null path or a size of
/// 0 fails; *block is null after a failure.
[[nodiscard]] int SharedMemoryOpen(const char* path, uint32_t size, SharedMemory** block);
/// Unmaps and releases the block; null is ignored.
void SharedMemoryClose(SharedMemory* block);
/// Writes the 32-digit name and its terminator into at least 33 bytes. The
/// whole path counts, however long (a null path counts as "").
void SharedMemoryMakeName(const char* path, uint32_t size, char* name);

}  // namespace Memory
}  // namespace Tessaril
