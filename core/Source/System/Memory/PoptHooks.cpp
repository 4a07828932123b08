// C allocation hooks for the popt library: its malloc family redirected into
// the allocator chain, tagged with popt's own file and line.
#include <cstdint>
#include <cstring>

#include "Tessaril/Memory.h"

namespace Tessaril {
namespace Memory {

void* HookMalloc(size_t size, const char* file, int32_t line) {
  void* block = nullptr;
  if (size <= UINT32_MAX) (void)AllocateTagged(&block, uint32_t(size), 0, file, line, "malloc");
  return block;
}

void* HookCalloc(size_t count, size_t elementSize, const char* file, int32_t line) {
  // count x size is checked: a wrapped product would hand back a short block.
  if (elementSize != 0 && count > UINT32_MAX / elementSize) return nullptr;
  void* block = nullptr;
  (void)AllocateTagged(&block, uint32_t(count * elementSize), kZeroFill, file, line, "calloc");
  return block;
}

void* HookRealloc(void* block, size_t size, const char* file, int32_t line) {
  if (size > UINT32_MAX) return nullptr;
  void* result = nullptr;
  (void)ReallocateTagged(&result, block, uint32_t(size), 0, file, line, "realloc");
  return result;
}

void HookFree(void* block, const char* file, int32_t line) { FreeTagged(block, 0, file, line, "free"); }

char* HookStrdup(const char* text, const char* file, int32_t line) {
  if (!text) return nullptr;
  const size_t length = std::strlen(text);
  void* block = nullptr;
  if (length < UINT32_MAX)
    (void)AllocateTagged(&block, uint32_t(length + 1), 0, file, line, "String::Duplicate");
  if (block) std::memcpy(block, text, length + 1);
  return static_cast<char*>(block);
}

}  // namespace Memory
}  // namespace Tessaril
