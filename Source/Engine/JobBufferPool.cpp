// The kept blocks of the job buffers.
#include <atomic>
#include <map>
#include <new>
#include <utility>

#include "Engine/InstallJobGraphs.h"
#include "Engine/InstallerJobs.h"
#include "Tessaril/Lock.h"

namespace {

// What is kept never exceeds what the pipeline may hold at once.
static_assert(JobBufferPool::kKeptBound == kMaxBytesInFlight, "the pool keeps what the pipeline holds");
constexpr uint64_t kKeptBytesBound = JobBufferPool::kKeptBound;

// One block per thread: the block a thread gave last is the one still in
// its cache, where a block from the shared blocks was mostly written by
// another core. Threads beyond the table's size share its slots; each slot
// has its own lock, so that threads seldom wait on one another's.
constexpr int32_t kSlotCount = 64;

struct Slot {
  Tessaril::Lock::OwnedMutex lock;
  uint8_t* block = nullptr;
  uint32_t capacity = 0;
};

struct KeptBlocks {
  Tessaril::Lock::OwnedMutex lock;
  std::multimap<uint32_t, uint8_t*> blocks;  // by capacity
  std::atomic<uint64_t> bytes{0};            // those of the blocks and of the slots
  Slot slots[kSlotCount];
  std::atomic<uint32_t> slotsGiven{0};
};

// Used by pool threads until the process ends: never destroyed.
KeptBlocks& Kept() {
  static KeptBlocks* kept = new KeptBlocks();
  return *kept;
}

// The calling thread's slot, handed out in turn.
thread_local int32_t tSlot = -1;  // none asked for yet

Slot& ThreadSlot(KeptBlocks& kept) {
  if (tSlot < 0) tSlot = kept.slotsGiven.fetch_add(1, std::memory_order_relaxed) % kSlotCount;
  return kept.slots[tSlot];
}

// Counts `capacity` more bytes kept, unless that would exceed the bound.
bool ReserveKept(KeptBlocks& kept, uint32_t capacity) {
  uint64_t bytes = kept.bytes.load(std::memory_order_relaxed);
  do {
    if (bytes + capacity > kKeptBytesBound) return false;
  } while (!kept.bytes.compare_exchange_weak(bytes, bytes + capacity, std::memory_order_relaxed));
  return true;
}

uint32_t RoundUpToGranule(uint32_t size) {
  const uint64_t rounded =
      (uint64_t(size) + JobBufferPool::kGranule - 1) / JobBufferPool::kGranule * JobBufferPool::kGranule;
  return rounded > 0xFFFFFFFFull ? size : uint32_t(rounded);
}

// A block serves requests down to two thirds of its capacity: less would
// waste more than a third of what the bytes in flight count.
bool Serves(uint32_t capacity, uint32_t wanted) {
  return capacity >= wanted && uint64_t(capacity) <= uint64_t(wanted) + wanted / 2;
}

// A thread's own block also serves its smaller brief requests, within a
// waste of its own: the block is back before long, and with files of mixed
// sizes the slot keeps the thread's larger block, still in its cache,
// instead of missing on every larger file.
constexpr uint32_t kBriefWasteBound = 1024 * 1024;

bool ServesBriefly(uint32_t capacity, uint32_t wanted) {
  return capacity >= wanted && capacity - wanted <= kBriefWasteBound;
}

}  // namespace

uint8_t* JobBufferPool::Take(uint32_t size, uint32_t* capacity, bool brief) {
  const uint32_t wanted = RoundUpToGranule(size);
  KeptBlocks& kept = Kept();
  {
    Slot* slot = &ThreadSlot(kept);
    Tessaril::Lock::ScopedMutex hold(slot->lock.Get());
    if (slot->block && (Serves(slot->capacity, wanted) || (brief && ServesBriefly(slot->capacity, wanted)))) {
      uint8_t* block = slot->block;
      *capacity = slot->capacity;
      kept.bytes.fetch_sub(slot->capacity, std::memory_order_relaxed);
      slot->block = nullptr;
      slot->capacity = 0;
      return block;
    }
  }
  {
    Tessaril::Lock::ScopedMutex hold(kept.lock.Get());
    auto fit = kept.blocks.lower_bound(wanted);
    if (fit != kept.blocks.end() && Serves(fit->first, wanted)) {
      uint8_t* block = fit->second;
      *capacity = fit->first;
      kept.bytes.fetch_sub(fit->first, std::memory_order_relaxed);
      kept.blocks.erase(fit);
      return block;
    }
  }
  uint8_t* block = new (std::nothrow) uint8_t[wanted];
  *capacity = block ? wanted : 0;
  return block;
}

void JobBufferPool::Give(uint8_t* block, uint32_t capacity) {
  if (!block) return;
  KeptBlocks& kept = Kept();
  {
    Slot* slot = &ThreadSlot(kept);
    // The block given last takes the slot; the one it held, if any, goes to
    // the shared blocks below.
    Tessaril::Lock::ScopedMutex hold(slot->lock.Get());
    if (ReserveKept(kept, capacity)) {
      std::swap(block, slot->block);
      std::swap(capacity, slot->capacity);
      if (!block) return;
      kept.bytes.fetch_sub(capacity, std::memory_order_relaxed);  // counted again below if kept
    }
  }
  {
    Tessaril::Lock::ScopedMutex hold(kept.lock.Get());
    if (ReserveKept(kept, capacity)) {
      try {
        // Before the blocks of its capacity: the next request takes the
        // block given last, the one most likely still in a cache.
        kept.blocks.emplace_hint(kept.blocks.lower_bound(capacity), capacity, block);
        return;
      } catch (const std::bad_alloc&) {  // no room to keep it: freed below
        kept.bytes.fetch_sub(capacity, std::memory_order_relaxed);
      }
    }
  }
  delete[] block;
}

void JobBufferPool::ReleaseIdle() {
  std::multimap<uint32_t, uint8_t*> blocks;
  KeptBlocks& kept = Kept();
  for (Slot& slot : kept.slots) {
    uint8_t* block = nullptr;
    uint32_t capacity = 0;
    {
      Tessaril::Lock::ScopedMutex hold(slot.lock.Get());
      std::swap(block, slot.block);
      std::swap(capacity, slot.capacity);
    }
    if (!block) continue;
    kept.bytes.fetch_sub(capacity, std::memory_order_relaxed);
    delete[] block;
  }
  {
    Tessaril::Lock::ScopedMutex hold(kept.lock.Get());
    blocks.swap(kept.blocks);
    for (const auto& entry : blocks) kept.bytes.fetch_sub(entry.first, std::memory_order_relaxed);
  }
  for (const auto& entry : blocks) delete[] entry.second;
}

uint64_t JobBufferPool::GetIdleBytes() { return Kept().bytes.load(std::memory_order_relaxed); }
