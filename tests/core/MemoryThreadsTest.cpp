// The allocator chain under many threads at once: blocks made on one thread
// and freed on another keep their sizes and contents and get their fills,
// and concurrent reallocations keep each block's bytes and zero only the
// grown part. Requests of the default chain run without the chain's lock,
// so these are the cases where threads meet inside its layers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/Memory.h"

using namespace Tessaril::Memory;

namespace {

constexpr int kThreads = 8;

bool AllBytes(const void* block, size_t count, uint8_t value) {
  const uint8_t* p = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < count; ++i)
    if (p[i] != value) return false;
  return true;
}

uint32_t SizeOf(int thread, int round, int i) {
  return uint32_t(1 + (thread * 131 + round * 17 + i * 29) % 700);
}

// A block, its requested size and the byte its maker wrote into it.
struct Made {
  void* block = nullptr;
  uint32_t size = 0;
  uint8_t value = 0;
};

TEST(MemoryThreadsTest, BlocksFreedOnAnotherThreadThanTheirMakerKeepSizesContentsAndFills) {
  constexpr int kRounds = 6;
  constexpr int kBlocks = 400;
  // made[round % 2][thread]: this round's blocks, and the last round's,
  // which the next thread frees while their maker makes new ones.
  std::vector<Made> made[2][kThreads];
  for (auto& generation : made)
    for (auto& blocks : generation) blocks.resize(kBlocks);
  std::vector<int> failures(kThreads, 0);
  for (int round = 0; round <= kRounds; ++round) {
    TestSupport::RunOnThreads(kThreads, [&](int thread) {
      std::vector<Made>& previous = made[(round + 1) % 2][(thread + 1) % kThreads];
      std::vector<Made>& mine = made[round % 2][thread];
      for (int i = 0; i < kBlocks; ++i) {
        if (round > 0) {
          Made& old = previous[i];
          if (GetBlockSize(old.block) != old.size || !AllBytes(old.block, old.size, old.value))
            ++failures[thread];
          FreeWithFlags(old.block, kDebugFill);
          old = Made();
        }
        if (round == kRounds) continue;
        Made& fresh = mine[i];
        fresh.size = SizeOf(thread, round, i);
        fresh.value = uint8_t(thread * 16 + round);
        if (!AllocateWithFlags(&fresh.block, fresh.size, kDebugFill) ||
            !AllBytes(fresh.block, fresh.size, 0xDD)) {
          ++failures[thread];
          continue;
        }
        std::memset(fresh.block, fresh.value, fresh.size);
      }
    });
  }
  for (int thread = 0; thread < kThreads; ++thread)
    EXPECT_EQ(failures[thread], 0) << "thread " << thread;
}

TEST(MemoryThreadsTest, ConcurrentReallocationsKeepEachBlocksBytesAndZeroOnlyTheGrownPart) {
  std::vector<int> failures(kThreads, 0);
  TestSupport::RunOnThreads(kThreads, [&](int thread) {
    constexpr int kBlocks = 16;
    void* blocks[kBlocks] = {};
    uint32_t sizes[kBlocks] = {};
    for (int i = 0; i < kBlocks; ++i) {
      sizes[i] = uint32_t(1 + i);
      if (AllocateWithFlags(&blocks[i], sizes[i], 0))
        std::memset(blocks[i], uint8_t(thread * kBlocks + i), sizes[i]);
      else
        ++failures[thread];
    }
    for (int step = 0; step < 60; ++step) {
      for (int i = 0; i < kBlocks; ++i) {
        const uint8_t value = uint8_t(thread * kBlocks + i);
        const uint32_t size = sizes[i] + uint32_t(8 + (step * 13 + i * 7 + thread) % 96);
        void* grown = nullptr;
        if (!ReallocateTagged(&grown, blocks[i], size, kZeroFill, __FILE__, __LINE__, "test")) {
          ++failures[thread];
          continue;
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(grown);
        if (!AllBytes(bytes, sizes[i], value) || !AllBytes(bytes + sizes[i], size - sizes[i], 0) ||
            GetBlockSize(grown) != size)
          ++failures[thread];
        std::memset(grown, value, size);
        blocks[i] = grown;
        sizes[i] = size;
      }
    }
    for (void* block : blocks) Free(block);
  });
  for (int thread = 0; thread < kThreads; ++thread)
    EXPECT_EQ(failures[thread], 0) << "thread " << thread;
}

}  // namespace
