// Helpers shared by the patch sources: the tagged buffer of unpacked data.
#pragma once

#include <cstdint>

#include "Tessaril/Memory.h"

namespace Tessaril {
namespace Patch {

/// The allocation tag of the patch code's buffers.
constexpr const char kPatchAllocationTag[] = "packages\\util\\Patch/PTC_Apply_BSDIff";

/// A buffer from the tagged allocator, freed with its owner.
struct PatchBuffer {
  uint8_t* bytes = nullptr;

  PatchBuffer() = default;
  ~PatchBuffer() {
    if (bytes) Memory::FreeTagged(bytes, 0, kPatchAllocationTag, __LINE__, "");
  }
  PatchBuffer(const PatchBuffer&) = delete;
  PatchBuffer& operator=(const PatchBuffer&) = delete;

  /// False when the allocator cannot give size bytes.
  [[nodiscard]] bool Allocate(uint32_t size) {
    void* block = nullptr;
    if (!Memory::AllocateTagged(&block, size ? size : 1, 0, kPatchAllocationTag, __LINE__, "") || !block)
      return false;
    bytes = static_cast<uint8_t*>(block);
    return true;
  }
};

}  // namespace Patch
}  // namespace Tessaril
