// Inside shared memory: the start of an open that the platform bodies
// (SharedMemory_Win32.cpp, macos/System/SharedMemory_MacOSX.cpp) share.
#pragma once

#include <cstdint>

#include "Tessaril/SharedMemory.h"

namespace Tessaril {
namespace Memory {

// A zeroed, tagged record holding the block's name; null for a null path, a
// size of 0 (which Windows refuses to map) or no memory. The body fills in
// the rest, or frees it with FreeTagged.
SharedMemory* SharedMemoryNewRecord(const char* path, uint32_t size);

}  // namespace Memory
}  // namespace Tessaril
