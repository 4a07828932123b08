// The allocator chain: fills by flag, block sizes, alignment, size limits,
// the C hooks, and layers pushed on the process-wide chain (the tests'
// failing allocator).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "FailingAllocator.h"
#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/Memory.h"
#include "Tessaril/Sys/Allocator_STL.h"

using namespace Tessaril::Memory;

namespace {

// Puts requests through the allocator chain and checks what comes back: fill bytes, recorded size,
// alignment, and the pointer left by a refusal. The early tests use the chain as it stands; the
// later ones push a FailingAllocator, arm it with a plan, make the requests, disarm it and then
// compare results. AllBytes is the shared check that a range holds one byte value; it accepts an
// empty range, and the thread test can call it from its workers because it keeps no state.
bool AllBytes(const void* block, size_t count, uint8_t value) {
  const uint8_t* p = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < count; ++i)
    if (p[i] != value) return false;
  return true;
}

TEST(MemoryTest, AllocateFillsByFlag) {
  struct Case {
    uint32_t flags;
    bool filled;
    uint8_t value;
  } cases[] = {{kZeroFill, true, 0x00}, {kDebugFill, true, 0xDD}, {kZeroFill | kDebugFill, true, 0x00}};
  for (const Case& c : cases) {
    void* block = nullptr;
    ASSERT_TRUE(AllocateWithFlags(&block, 1000, c.flags));
    EXPECT_TRUE(AllBytes(block, 1000, c.value)) << "flags " << c.flags;
    Free(block);
  }
}

TEST(MemoryTest, ReallocateFillsOnlyTheGrownPart) {
  void* block = nullptr;
  ASSERT_TRUE(Allocate(&block, 64));
  std::memset(block, 0x5A, 64);

  void* grown = nullptr;
  // Each successful reallocation takes over the old pointer, so later steps use the new one and
  // only the last block of the line is freed. Growing 64 to 256 bytes leaves 192 to be zeroed.
  ASSERT_TRUE(ReallocateTagged(&grown, block, 256, kZeroFill, __FILE__, __LINE__, "test"));
  EXPECT_TRUE(AllBytes(grown, 64, 0x5A)) << "old bytes kept";
  EXPECT_TRUE(AllBytes(static_cast<uint8_t*>(grown) + 64, 192, 0)) << "grown part zeroed";

  void* debugGrown = nullptr;
  ASSERT_TRUE(ReallocateTagged(&debugGrown, grown, 300, kDebugFill, __FILE__, __LINE__, "test"));
  EXPECT_TRUE(AllBytes(static_cast<uint8_t*>(debugGrown) + 256, 44, 0xDD));

  void* shrunk = nullptr;
  ASSERT_TRUE(ReallocateTagged(&shrunk, debugGrown, 32, kZeroFill, __FILE__, __LINE__, "test"));
  // The 32 bytes kept lie within the first 64, which have carried 0x5A since the start; a zero
  // fill run on shrinking would show here.
  EXPECT_TRUE(AllBytes(shrunk, 32, 0x5A)) << "shrinking fills nothing";
  EXPECT_EQ(GetBlockSize(shrunk), 32u);

  void* fresh = nullptr;  // reallocating null allocates
  ASSERT_TRUE(ReallocateTagged(&fresh, nullptr, 48, kZeroFill, __FILE__, __LINE__, "test"));
  EXPECT_EQ(GetBlockSize(fresh), 48u);
  Free(fresh);
  Free(shrunk);
}

TEST(MemoryTest, BlockSizeIsTheRequestedSizeAndBlocksKeepMaxAlignment) {
  // A request for zero bytes succeeds and reports size 0; 15, 16 and 17 sit around a 16-byte
  // boundary.
  for (uint32_t size : {0u, 1u, 3u, 15u, 16u, 17u, 100u, 4095u, 65537u}) {
    void* block = nullptr;
    ASSERT_TRUE(Allocate(&block, size));
    EXPECT_EQ(GetBlockSize(block), size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
    Free(block);
  }
  for (size_t size : {1, 7, 24, 100}) {
    char* fromNew = new char[size];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fromNew) % alignof(std::max_align_t), 0u);
    delete[] fromNew;
  }
}

TEST(MemoryTest, RequestsThatCannotFitFailWithNull) {
  // Starting from a non-null value proves that the refusal itself writes null.
  void* block = reinterpret_cast<void*>(1);
  EXPECT_FALSE(Allocate(&block, UINT32_MAX));
  EXPECT_EQ(block, nullptr);
  // So close to the 32-bit limit that adding more than 8 bytes of bookkeeping to the size would
  // wrap to a small number.
  EXPECT_FALSE(Allocate(&block, UINT32_MAX - 8));
  EXPECT_EQ(block, nullptr);

  void* old = nullptr;
  ASSERT_TRUE(Allocate(&old, 16));
  std::memset(old, 7, 16);
  void* result = reinterpret_cast<void*>(1);
  EXPECT_FALSE(ReallocateTagged(&result, old, UINT32_MAX, 0, __FILE__, __LINE__, "test"));
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(AllBytes(old, 16, 7)) << "a failed reallocation keeps the old block";
  Free(old);
  Free(nullptr);  // ignored
}

TEST(MemoryTest, CallocHookChecksTheProductAndZeroFills) {
  // The true product passes SIZE_MAX and would wrap to SIZE_MAX - 3.
  EXPECT_EQ(HookCalloc(SIZE_MAX / 2, 4, __FILE__, __LINE__), nullptr);
  // 0x10000 * 0x10001 is 0x100010000; cut to 32 bits it is 0x10000, a request that would succeed
  // with far too small a block.
  EXPECT_EQ(HookCalloc(0x10000, 0x10001, __FILE__, __LINE__), nullptr) << "product wraps 32 bits";
  void* block = HookCalloc(100, 8, __FILE__, __LINE__);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllBytes(block, 800, 0));
  block = HookRealloc(block, 1600, __FILE__, __LINE__);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GetBlockSize(block), 1600u);
  HookFree(block, __FILE__, __LINE__);

  char* copy = HookStrdup("popt", __FILE__, __LINE__);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "popt");
  HookFree(copy, __FILE__, __LINE__);
  EXPECT_EQ(HookStrdup(nullptr, __FILE__, __LINE__), nullptr);
}

#if TESSARIL_REPLACE_GLOBAL_NEW
TEST(MemoryTest, GlobalNewThrowsOnFailureAndNothrowReturnsNull) {
  // Through an opaque size so the compiler cannot fold the request away.
  volatile size_t huge = size_t(1) << 40;
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  int* value = new int(42);
  EXPECT_EQ(GetBlockSize(value), sizeof(int)) << "new goes through the chain";
  delete value;
}
#endif

TEST(MemoryTest, ContainersAllocateThroughTheChainAndThrowOnOverflow) {
  Tessaril::Sys::String text(300, 'x');
  // 300 characters plus the terminator make 301 bytes, too long for the string's internal buffer,
  // so the text sits in a chain block.
  EXPECT_GE(GetBlockSize(text.data()), 301u);
  std::vector<uint64_t, AllocSTL<uint64_t>> values;
  // 2^33 elements of 8 bytes are 2^36 bytes. The vector compares the count with its maximum size
  // and throws length_error before it allocates; the direct call below meets the allocator's own
  // check and gets bad_alloc.
  EXPECT_THROW(values.reserve(size_t(1) << 33), std::length_error);
  AllocSTL<uint64_t> allocator;
  EXPECT_THROW(allocator.allocate(size_t(1) << 33), std::bad_alloc);
}

// Eight threads allocate, grow and free at once, each filling its blocks with
// its own byte and checking them before they go: a block handed out twice,
// a size header or a fill that hit another thread's block, or a grown block
// that lost its bytes shows as a wrong byte or size.
TEST(MemoryTest, ManyThreadsAllocateAndFreeSafely) {
  constexpr int kThreads = 8;
  std::atomic<int> failedRequests{0};
  std::atomic<int> wrongFills{0};
  std::atomic<int> wrongSizes{0};
  std::atomic<int> wrongBytes{0};
  TestSupport::RunOnThreads(kThreads, [&](int index) {
    // Bytes 0x10 to 0x17 differ from each other and from both fill values, so a mix-up between
    // threads or a late fill shows.
    const uint8_t mine = static_cast<uint8_t>(0x10 + index);
    struct Held {
      void* block;
      uint32_t size;
    };
    auto check = [&](const Held& held) {
      if (GetBlockSize(held.block) != held.size) wrongSizes.fetch_add(1);
      if (!AllBytes(held.block, held.size, mine)) wrongBytes.fetch_add(1);
    };
    std::vector<Held> blocks;
    for (int i = 0; i < 5000; ++i) {
      const uint32_t size = uint32_t(16 + (i * 7 + index) % 300);
      const uint32_t flags = i % 3 == 0 ? uint32_t(kZeroFill) : i % 3 == 1 ? uint32_t(kDebugFill) : 0u;
      void* block = nullptr;
      if (!AllocateWithFlags(&block, size, flags)) {
        failedRequests.fetch_add(1);
        continue;
      }
      if (flags && !AllBytes(block, size, flags == kZeroFill ? 0x00 : 0xDD)) wrongFills.fetch_add(1);
      std::memset(block, mine, size);
      Held held{block, size};
      // Every fifth block doubles. On refusal, held still names the old block, which stays valid
      // and is freed later like the others.
      if (i % 5 == 0) {
        void* grown = nullptr;
        if (!ReallocateTagged(&grown, block, size * 2, 0, __FILE__, __LINE__, "test")) {
          failedRequests.fetch_add(1);
        } else {
          if (!AllBytes(grown, size, mine)) wrongBytes.fetch_add(1);
          std::memset(grown, mine, size * 2);
          held = {grown, size * 2};
        }
      }
      blocks.push_back(held);
      // Keeps up to 50 blocks alive and frees the oldest, so most are checked after many later
      // requests have had a chance to damage them.
      if (blocks.size() > 50) {
        check(blocks.front());
        Free(blocks.front().block);
        blocks.erase(blocks.begin());
      }
    }
    for (const Held& held : blocks) {
      check(held);
      Free(held.block);
    }
  });
  EXPECT_EQ(failedRequests.load(), 0);
  EXPECT_EQ(wrongFills.load(), 0);
  EXPECT_EQ(wrongSizes.load(), 0);
  EXPECT_EQ(wrongBytes.load(), 0);
}

// The failing layer fails the Nth allocation once or from then on, or those
// past a budget, and keeps the books of what is still allocated; a failed
// reallocation leaves the old block with its caller.
TEST(MemoryTest, APushedFailingLayerFailsByCountOrBudgetAndKeepsTheBooks) {
  // Nothing between Arm and Disarm may allocate but the requests under test
  // (gtest's messages go through the chain too): results are checked after.
  TestSupport::FailingAllocator failing;
  ASSERT_TRUE(failing.Pushed());
  struct Case {
    const char* what;
    // The plan's parts are the allocation to fail (0 for none), whether later ones fail too, and
    // the byte budget.
    TestSupport::AllocationPlan plan;
    // With a budget of 250, two blocks make 200 and a third would reach 300, so it and the later
    // ones are refused.
    bool expected[5];  // which of five 100-byte allocations succeed
  } cases[] = {
      {"the third, once", {3, false, TestSupport::kNoByteBudget}, {true, true, false, true, true}},
      {"the third and later", {3, true, TestSupport::kNoByteBudget}, {true, true, false, false, false}},
      {"past 250 bytes", {0, false, 250}, {true, true, false, false, false}},
      {"nothing", {0, false, TestSupport::kNoByteBudget}, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = failing.LiveBytes();
    void* blocks[5] = {};
    bool results[5] = {};
    failing.Arm(c.plan);
    for (int i = 0; i < 5; ++i) results[i] = AllocateTagged(&blocks[i], 100, 0, __FILE__, __LINE__, "test");
    failing.Disarm();
    // The figures are copied out before the first expectation, whose messages could allocate and
    // shift them.
    const uint32_t counted = failing.Allocations();
    const uint32_t failed = failing.Failures();
    const uint64_t live = failing.LiveBytes();
    const uint64_t liveBlocks = failing.LiveBlocks();
    uint32_t made = 0;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(c.expected[i], results[i]) << i;
      EXPECT_EQ(c.expected[i], blocks[i] != nullptr) << i;
      if (blocks[i]) ++made;
    }
    // Refused requests count as well. In the case of the third and later, made is 2, so 5 are
    // counted, 3 failed and 200 bytes added.
    EXPECT_EQ(5u, counted);
    EXPECT_EQ(5u - made, failed);
    EXPECT_EQ(before + 100u * made, live);
    // Only a lower bound, as blocks made outside this loop may be live too.
    EXPECT_GE(liveBlocks, uint64_t(made));
    for (void* block : blocks) Free(block);
    EXPECT_EQ(before, failing.LiveBytes());
  }

  const uint64_t before = failing.LiveBytes();
  void* block = nullptr;
  ASSERT_TRUE(Allocate(&block, 64));
  std::memset(block, 0x3C, 64);
  void* grown = reinterpret_cast<void*>(1);
  // Armed after the 64-byte block exists, so the reallocation is request number one of the plan
  // and gets refused.
  failing.Arm({1, false, TestSupport::kNoByteBudget});
  const bool refused = !ReallocateTagged(&grown, block, 4096, 0, __FILE__, __LINE__, "test");
  failing.Disarm();
  const uint64_t afterRefusal = failing.LiveBytes();
  EXPECT_TRUE(refused);
  EXPECT_EQ(nullptr, grown);
  EXPECT_TRUE(AllBytes(block, 64, 0x3C)) << "the old block stays";
  EXPECT_EQ(before + 64, afterRefusal);
  const uint64_t beforeGrowth = failing.LiveBytes();
  ASSERT_TRUE(ReallocateTagged(&grown, block, 4096, 0, __FILE__, __LINE__, "test"));
  const uint64_t afterGrowth = failing.LiveBytes();
  EXPECT_EQ(beforeGrowth - 64 + 4096, afterGrowth) << "the grown block replaces the old one in the books";
  const uint64_t beforeFree = failing.LiveBytes();
  Free(grown);
  EXPECT_EQ(beforeFree - 4096, failing.LiveBytes());
}

// Layers come off only from the top; another thread's allocations neither
// count nor fail.
TEST(MemoryTest, PushedLayersPopFromTheTopAndWatchOneThread) {
  TestSupport::FailingAllocator lower;
  TestSupport::FailingAllocator upper;
  ASSERT_TRUE(lower.Pushed() && upper.Pushed());
  // A refused Pop leaves the layer in place, so lower can still be popped at the end.
  EXPECT_FALSE(lower.Pop()) << "not the top";
  // The other thread is started before the plan: starting one allocates.
  std::atomic<int> step{0};
  bool otherGotOne = false;
  TestSupport::TestThread other([&] {
    while (step.load() == 0) std::this_thread::yield();
    void* block = nullptr;
    otherGotOne = Allocate(&block, 32);
    Free(block);
    step.store(2);
  });
  // Arming comes before step becomes 1, so the other thread's request is made while the plan is in
  // force.
  upper.Arm({1, true, TestSupport::kNoByteBudget});
  step.store(1);
  while (step.load() != 2) std::this_thread::yield();
  // Read before this thread makes its own request, so a failure counted here could only come from
  // the other thread.
  const uint32_t failedForOther = upper.Failures();
  void* block = nullptr;
  const bool mine = Allocate(&block, 32);
  upper.Disarm();
  other.Join();
  EXPECT_TRUE(otherGotOne);
  EXPECT_EQ(0u, failedForOther);
  EXPECT_FALSE(mine);
  EXPECT_EQ(1u, upper.Failures());
  // Armed again before the pop: were the layer still on the chain, the next allocation would be
  // refused.
  upper.Arm({1, true, TestSupport::kNoByteBudget});
  const bool popped = upper.Pop();
  const bool offChain = Allocate(&block, 32);
  upper.Disarm();
  EXPECT_TRUE(popped);
  EXPECT_TRUE(offChain) << "the failing layer is off the chain";
  Free(block);
  EXPECT_TRUE(lower.Pop());
}

#if TESSARIL_REPLACE_GLOBAL_NEW
// In builds that route the global new through the chain, the layer sees it:
// a throwing new throws and a nothrow new yields null.
TEST(MemoryTest, AFailingLayerFailsTheGlobalNew) {
  TestSupport::FailingAllocator failing;
  failing.Arm({1, true, TestSupport::kNoByteBudget});
  // A null result from the nothrow form skips the construction, so the 1 is never written.
  int* none = new (std::nothrow) int(1);
  bool threw = false;
  try {
    std::vector<int> values(100);
  } catch (const std::bad_alloc&) {
    // The catch only sets a flag; an expectation here could allocate while the layer still
    // refuses.
    threw = true;
  }
  failing.Disarm();
  EXPECT_EQ(nullptr, none);
  EXPECT_TRUE(threw);
  // One refusal for the nothrow new and one for the vector's buffer.
  EXPECT_EQ(2u, failing.Failures());
}
#endif

}  // namespace
