// The global new and delete, routed through the allocator chain (tag file
// "New"). The throwing forms throw std::bad_alloc when the chain cannot
// satisfy a request (also after the memory shutdown): the compiler relies on
// a throwing new never returning null. The nothrow forms return null.
// Off under the sanitizers, which bring their own new and delete.
#include <cstdint>
#include <new>

#include "Tessaril/Memory.h"

#if TESSARIL_REPLACE_GLOBAL_NEW

namespace {

constexpr const char* kFile = "New";

void* AllocateOrNull(std::size_t size, const char* name) {
  if (size > UINT32_MAX) return nullptr;
  void* block = nullptr;
  (void)Tessaril::Memory::AllocateTagged(&block, static_cast<uint32_t>(size),
                                         Tessaril::Memory::kFromNew, kFile, __LINE__, name);
  return block;
}

void* AllocateOrThrow(std::size_t size, const char* name) {
  void* block = AllocateOrNull(size, name);
  if (!block) throw std::bad_alloc();
  return block;
}

void Release(void* block, const char* name) {
  if (block) Tessaril::Memory::FreeTagged(block, Tessaril::Memory::kFromNew, kFile, __LINE__, name);
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size, "new"); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, "new[]"); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, "new");
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, "new[]");
}

void operator delete(void* block) noexcept { Release(block, "delete"); }
void operator delete[](void* block) noexcept { Release(block, "delete[]"); }
void operator delete(void* block, std::size_t) noexcept { Release(block, "delete"); }
void operator delete[](void* block, std::size_t) noexcept { Release(block, "delete[]"); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block, "delete"); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block, "delete[]"); }

#endif
