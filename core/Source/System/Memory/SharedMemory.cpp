// The names of shared memory blocks; the same on every platform, so that the
// bodies differ only in the system calls.
#include <cstdio>

#include "SharedMemoryInternal.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Memory.h"
#include "Tessaril/SharedMemory.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/Using.h"

namespace Tessaril {
namespace Memory {

void SharedMemoryMakeName(const char* path, uint32_t size, char* name) {
  // The whole path: cutting long ones to a fixed buffer would give two paths
  // that share their first characters one block.
  Sys::String text(path ? path : "");
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  char number[16];
  std::snprintf(number, sizeof number, "%d", static_cast<int>(size));
  text.append(number);
  uint8_t digest[16];
  Hash::ComputeMD5(digest, text.data(), text.size());
  for (size_t i = 0; i < sizeof digest; ++i) {
    name[2 * i] = String::HexDigit(digest[i] >> 4);
    name[2 * i + 1] = String::HexDigit(digest[i]);
  }
  name[32] = '\0';
}

SharedMemory* SharedMemoryNewRecord(const char* path, uint32_t size) {
  if (!path || size == 0) return nullptr;
  void* storage = nullptr;
  if (!AllocateTagged(&storage, sizeof(SharedMemory), kZeroFill, __FILE__, __LINE__, "SharedMemory"))
    return nullptr;
  SharedMemory* record = static_cast<SharedMemory*>(storage);
  SharedMemoryMakeName(path, size, record->name);
  return record;
}

}  // namespace Memory
}  // namespace Tessaril

namespace {

struct SharedMemoryRegistration {
  Tessaril::Using::ScopedUse use{"Tessaril::SharedMemory"};
  SharedMemoryRegistration() { Tessaril::Using::AddDependency("Tessaril::SharedMemory", "Tessaril::Memory"); }
} g_sharedMemoryRegistration;

}  // namespace
