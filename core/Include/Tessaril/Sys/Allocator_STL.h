// The standard-container allocator of the engine: every container and the
// engine's string type allocate through the allocator chain (tag file
// "Allocator_STL"). A failed allocation throws std::bad_alloc, as containers
// require; they would otherwise write through a null block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "Tessaril/Memory.h"

namespace Tessaril {
namespace Memory {

template <class T>
class AllocSTL {
 public:
  using value_type = T;

  AllocSTL() noexcept = default;
  template <class U>
  AllocSTL(const AllocSTL<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > UINT32_MAX / sizeof(T)) throw std::bad_alloc();
    void* block = nullptr;
    if (!AllocateTagged(&block, static_cast<uint32_t>(count * sizeof(T)), 0, "Allocator_STL", 0,
                        ""))
      throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  /// Sizes are 32-bit at the allocator's interface.
  std::size_t max_size() const noexcept { return UINT32_MAX / sizeof(T) / 2; }

  void deallocate(T* block, std::size_t) noexcept { FreeTagged(block, 0, "Allocator_STL", 0, ""); }

  template <class U>
  bool operator==(const AllocSTL<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const AllocSTL<U>&) const noexcept {
    return false;
  }
};

}  // namespace Memory

namespace Sys {
/// The engine's standard string: UTF-8 bytes in allocator-chain storage.
using String = std::basic_string<char, std::char_traits<char>, Memory::AllocSTL<char>>;
}  // namespace Sys

}  // namespace Tessaril
