// Buffers of the sector handlers (tables, checksums, sector caches) come
// from the tagged allocator, so that leak reports name what they were for.
#pragma once

#include <cstdint>

#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Memory.h"

namespace System_Kavex {

/// A tagged block of size bytes; null for 0 or more than 4 GiB - 1 bytes, or
/// when the allocator refuses (last error ZFILE_ERROR_NOT_ENOUGH_MEMORY).
inline void* AllocateBytes(uint64_t size, const char* what) {
  void* block = nullptr;
  if (size == 0 || size > 0xFFFFFFFFu) return nullptr;
  if (!Tessaril::Memory::AllocateTagged(&block, static_cast<uint32_t>(size), 0, __FILE__, __LINE__, what)) {
    ZFileSetLastError(ZFILE_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return block;
}

inline void FreeBytes(void* block, const char* what) {
  if (block) Tessaril::Memory::FreeTagged(block, 0, __FILE__, __LINE__, what);
}

}  // namespace System_Kavex
