// POSIX body of named shared memory: shm_open objects with a holder count.
//
// A Windows mapping disappears with its last holder; a POSIX object stays
// until it is unlinked. To keep the Windows behaviour, each object starts
// with a small header (a ready mark and the number of holders) ahead of the
// caller's bytes. O_EXCL tells the creator from the openers; the creator sets
// the size, then the count to 1 and the ready mark. An opener waits for the
// mark and joins by raising a count that is above 0; the close that brings
// the count to 0 unlinks the name. An opener that finds 0 met a block on its
// way out: it lets go and starts again, and creates a fresh block once the
// name is gone.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Memory/SharedMemoryInternal.h"
#include "Tessaril/Memory.h"
#include "Tessaril/SharedMemory.h"
#include "Tessaril/Thread.h"

namespace Tessaril {
namespace Memory {
namespace {

constexpr uint32_t kReadyMark = 0x54534D31;  // "TSM1"
constexpr size_t kHeaderSize = 64;           // keeps the caller's bytes aligned
constexpr int kAttempts = 2000;              // 1 ms apart: a creator or a closer in mid-step
constexpr size_t kObjectDigits = 30;         // Darwin's names hold at most 31 characters

struct Header {
  std::atomic<uint32_t> ready;   // kReadyMark once the creator has set everything up
  std::atomic<int32_t> holders;  // open blocks in all processes; 0 once the last one closed
};
static_assert(sizeof(Header) <= kHeaderSize, "the header fits ahead of the bytes");

void ObjectName(const char* name, char* object) {
  object[0] = '/';
  std::memcpy(object + 1, name, kObjectDigits);
  object[kObjectDigits + 1] = '\0';
}

void Pause() { Thread::Sleep(1); }

void* MapObject(int descriptor, size_t total) {
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
  close(descriptor);
  return base == MAP_FAILED ? nullptr : base;
}

// Creates the object; the descriptor is -1 with errno EEXIST when it exists.
void* CreateObject(const char* object, size_t total, int* error) {
  const int descriptor = shm_open(object, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (descriptor < 0) {
    *error = errno;
    return nullptr;
  }
  *error = 0;
  if (ftruncate(descriptor, off_t(total)) != 0) {
    close(descriptor);
    shm_unlink(object);
    return nullptr;
  }
  void* base = MapObject(descriptor, total);
  if (!base) {
    shm_unlink(object);
    return nullptr;
  }
  Header* header = static_cast<Header*>(base);
  header->holders.store(1, std::memory_order_relaxed);
  header->ready.store(kReadyMark, std::memory_order_release);
  return base;
}

enum JoinResult { kJoined, kRetry, kFailed };

// Opens an existing object and joins its holders.
JoinResult JoinObject(const char* object, size_t total, void** mapped) {
  const int descriptor = shm_open(object, O_RDWR, 0);
  if (descriptor < 0) return errno == ENOENT ? kRetry : kFailed;
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    close(descriptor);
    return kFailed;
  }
  if (status.st_size == 0) {  // its creator has not sized it yet
    close(descriptor);
    return kRetry;
  }
  if (size_t(status.st_size) < total) {
    close(descriptor);
    return kFailed;
  }
  void* base = MapObject(descriptor, total);
  if (!base) return kFailed;
  Header* header = static_cast<Header*>(base);
  if (header->ready.load(std::memory_order_acquire) == kReadyMark) {
    int32_t holders = header->holders.load();
    while (holders > 0) {
      if (header->holders.compare_exchange_weak(holders, holders + 1)) {
        *mapped = base;
        return kJoined;
      }
    }
  }
  munmap(base, total);
  return kRetry;
}

}  // namespace

int SharedMemoryOpen(const char* path, uint32_t size, SharedMemory** block) {
  *block = nullptr;
  SharedMemory* record = SharedMemoryNewRecord(path, size);
  if (!record) return kSharedMemoryFailed;
  char object[kObjectDigits + 2];
  ObjectName(record->name, object);
  const size_t total = kHeaderSize + size;

  int result = kSharedMemoryFailed;
  void* base = nullptr;
  for (int attempt = 0; attempt < kAttempts && result == kSharedMemoryFailed; ++attempt) {
    int error = 0;
    base = CreateObject(object, total, &error);
    if (base) {
      result = kSharedMemoryCreated;
      break;
    }
    if (error != EEXIST) break;
    const JoinResult joined = JoinObject(object, total, &base);
    if (joined == kJoined) result = kSharedMemoryOpened;
    if (joined == kFailed) break;
    if (joined == kRetry) Pause();
  }
  if (result == kSharedMemoryFailed) {
    FreeTagged(record, 0, __FILE__, __LINE__, "SharedMemory");
    return kSharedMemoryFailed;
  }
  record->size = size;
  record->mapping = base;
  record->view = static_cast<uint8_t*>(base) + kHeaderSize;
  *block = record;
  return result;
}

void SharedMemoryClose(SharedMemory* block) {
  if (!block) return;
  Header* header = static_cast<Header*>(block->mapping);
  if (header->holders.fetch_sub(1) == 1) {
    char object[kObjectDigits + 2];
    ObjectName(block->name, object);
    shm_unlink(object);
  }
  if (munmap(block->mapping, kHeaderSize + block->size) == 0) FreeTagged(block, 0, __FILE__, __LINE__, "SharedMemory");
}

}  // namespace Memory
}  // namespace Tessaril
