// The kept blocks of the job buffers.
#include <map>
#include <new>

#include "Engine/InstallJobGraphs.h"
#include "Engine/InstallerJobs.h"
#include "Tessaril/Lock.h"

namespace {

// What is kept never exceeds what the pipeline may hold at once.
static_assert(JobBufferPool::kKeptBound == kMaxBytesInFlight, "the pool keeps what the pipeline holds");
constexpr uint64_t kKeptBytesBound = JobBufferPool::kKeptBound;

struct KeptBlocks {
  Tessaril::Lock::OwnedMutex lock;
  std::multimap<uint32_t, uint8_t*> blocks;  // by capacity
  uint64_t bytes = 0;
};

// Used by pool threads until the process ends: never destroyed.
KeptBlocks& Kept() {
  static KeptBlocks* kept = new KeptBlocks();
  return *kept;
}

uint32_t RoundUpToGranule(uint32_t size) {
  const uint64_t rounded =
      (uint64_t(size) + JobBufferPool::kGranule - 1) / JobBufferPool::kGranule * JobBufferPool::kGranule;
  return rounded > 0xFFFFFFFFull ? size : uint32_t(rounded);
}

}  // namespace

uint8_t* JobBufferPool::Take(uint32_t size, uint32_t* capacity) {
  const uint32_t wanted = RoundUpToGranule(size);
  KeptBlocks& kept = Kept();
  {
    Tessaril::Lock::ScopedMutex hold(kept.lock.Get());
    // A block serves requests down to two thirds of its capacity: less would
    // waste more than a third of what the bytes in flight count.
    auto fit = kept.blocks.lower_bound(wanted);
    if (fit != kept.blocks.end() && uint64_t(fit->first) <= uint64_t(wanted) + wanted / 2) {
      uint8_t* block = fit->second;
      *capacity = fit->first;
      kept.bytes -= fit->first;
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
    Tessaril::Lock::ScopedMutex hold(kept.lock.Get());
    if (kept.bytes + capacity <= kKeptBytesBound) {
      try {
        kept.blocks.emplace(capacity, block);
        kept.bytes += capacity;
        return;
      } catch (const std::bad_alloc&) {  // no room to keep it: freed below
      }
    }
  }
  delete[] block;
}

void JobBufferPool::ReleaseIdle() {
  std::multimap<uint32_t, uint8_t*> blocks;
  KeptBlocks& kept = Kept();
  {
    Tessaril::Lock::ScopedMutex hold(kept.lock.Get());
    blocks.swap(kept.blocks);
    kept.bytes = 0;
  }
  for (const auto& entry : blocks) delete[] entry.second;
}

uint64_t JobBufferPool::GetIdleBytes() {
  KeptBlocks& kept = Kept();
  Tessaril::Lock::ScopedMutex hold(kept.lock.Get());
  return kept.bytes;
}
