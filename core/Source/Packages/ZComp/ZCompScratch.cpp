// The compression dispatcher's per-thread scratch arena: one 300,000-byte
// bump arena per thread in a thread-local slot, made on the thread's first
// zlib or LZMA operation and destroyed by the slot's destructor when the
// thread ends. zlib's deflate state with a 2^15 window and the LZMA decoder's
// probability array for the usual properties fit in it, so a sector's codec
// work needs no general allocation.
#include <atomic>
#include <new>

#include "Tessaril/Memory.h"
#include "Tessaril/ThreadLocalStorage.h"
#include "ZCompInternal.h"

namespace System_ZComp {

namespace {

Tessaril::ThreadLocalStorage::Slot g_scratchSlot;
std::atomic<int32_t> g_liveScratches{0};

void* MakeScratch() {
  ThreadScratch* scratch = new (std::nothrow) ThreadScratch;
  if (scratch) g_liveScratches.fetch_add(1);
  return scratch;
}

void DestroyScratch(void* value) {
  delete static_cast<ThreadScratch*>(value);
  g_liveScratches.fetch_sub(1);
}

}  // namespace

ThreadScratch* ThreadScratch::Get() {
  return static_cast<ThreadScratch*>(
      Tessaril::ThreadLocalStorage::GetOrCreate(MakeScratch, &g_scratchSlot, DestroyScratch));
}

int32_t ThreadScratch::LiveCount() { return g_liveScratches.load(); }

bool ThreadScratch::Contains(const void* block) const {
  const uint8_t* p = static_cast<const uint8_t*>(block);
  return p >= arena && p < arena + kArenaSize;
}

void* ThreadScratch::Allocate(size_t size) {
  // Rounded up (a request of 0 still gets its own bytes); compared as counts
  // left, so that a huge size cannot wrap the pointer.
  const size_t rounded = size == 0 ? kAlignment : (size + (kAlignment - 1)) & ~size_t(kAlignment - 1);
  const size_t left = static_cast<size_t>(arena + kArenaSize - top);
  if (rounded >= size && rounded <= left) {
    void* block = top;
    top += rounded;
    return block;
  }
  return Allocate(nullptr, size);
}

void ThreadScratch::Free(void* block) {
  if (!block || Contains(block)) return;
  Tessaril::Memory::Free(block);
}

void* ThreadScratch::Allocate(ThreadScratch* scratch, size_t size) {
  if (scratch) return scratch->Allocate(size);
  if (size > UINT32_MAX) return nullptr;
  void* block = nullptr;
  if (!Tessaril::Memory::Allocate(&block, static_cast<uint32_t>(size))) return nullptr;
  return block;
}

void ThreadScratch::Free(ThreadScratch* scratch, void* block) {
  if (scratch) {
    scratch->Free(block);
  } else if (block) {
    Tessaril::Memory::Free(block);
  }
}

}  // namespace System_ZComp
