// The allocator chain under many threads at once: blocks made on one thread
// and freed on another keep their sizes and contents and get their fills,
// and concurrent reallocations keep each block's bytes and zero only the
// grown part. Requests of the default chain run without the chain's lock,
// so these are the cases where threads meet inside its layers. A layer
// pushed on the process-wide chain, or popped off it, while other threads
// allocate turns the lock on or off under their feet: the layer must see
// every request that entered after its push and none after its pop, and
// the layers below must see all of them.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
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

// ---- layers pushed and popped while others allocate ------------------------

// The tags of the requests the counting layers count: made before the
// controller's push or pop was seen, or after. Other requests (the test
// framework's, the threads' own) pass uncounted.
const char kTagBefore[] = "before";
const char kTagAfter[] = "after";

// A layer that counts the tagged allocations and frees passing it.
class CountingLayer {
 public:
  CountingLayer() : state_{{nullptr, nullptr, {Allocate, nullptr, Free, nullptr, nullptr}}} {}

  bool Push() {
    layer_ = PushDefaultLayer(&state_.kind);
    return layer_ != nullptr;
  }
  bool Pop() { return PopDefaultLayer(layer_); }

  uint64_t Allocations(const char* tag) const { return state_.counts[Index(tag)][0].load(); }
  uint64_t Frees(const char* tag) const { return state_.counts[Index(tag)][1].load(); }

 private:
  struct State {
    AllocatorLayer kind;                   // first: found from a record's kind field
    std::atomic<uint64_t> counts[2][2]{};  // [before, after][allocate, free]
  };

  static int Index(const char* tag) { return tag == kTagAfter ? 1 : 0; }

  static State* StateOf(AllocatorLayer* layer) {
    return reinterpret_cast<State*>(const_cast<AllocatorLayer*>(layer->kind));
  }

  static bool Forward(AllocatorLayer* layer, AllocRequest* request) {
    for (AllocatorLayer* below = layer->next; below; below = below->next)
      if (LayerHandler handler = below->handlers[request->operation]) return handler(below, request);
    return false;
  }

  static void Count(AllocatorLayer* layer, const AllocRequest* request, int operation) {
    if (request->name == kTagBefore || request->name == kTagAfter)
      StateOf(layer)->counts[Index(request->name)][operation].fetch_add(1);
  }

  static bool Allocate(AllocatorLayer* layer, AllocRequest* request) {
    Count(layer, request, 0);
    return Forward(layer, request);
  }
  static bool Free(AllocatorLayer* layer, AllocRequest* request) {
    Count(layer, request, 1);
    return Forward(layer, request);
  }

  State state_;
  AllocatorLayer* layer_ = nullptr;
};

// What the workers of one round did, summed over them.
struct RoundTally {
  uint64_t made[2] = {};  // [before, after] allocations, each freed again
  int failures = 0;       // allocations refused, or blocks that lost size or bytes
};

// One round: kThreads workers allocate and free tagged blocks, each keeping
// a few alive so that frees trail their allocations (some blocks made
// before the change are freed after it). With a change, a controller
// thread waits until every worker is allocating, makes it and raises a flag;
// a worker tags a request "after" once it has seen the flag, so those
// requests entered after the change, whatever the threads' speeds. A worker
// stops after kAfterEach "after" requests (kBeforeEach "before" ones in a
// round without a change).
template <typename Change>
RoundTally AllocateInRound(bool withChange, Change&& change) {
  constexpr int kBeforeEach = 2000;
  constexpr int kAfterEach = 2000;
  constexpr int kLive = 8;
  std::atomic<int> started{0};
  std::atomic<bool> changed{false};
  uint64_t made[kThreads][2] = {};
  int failures[kThreads] = {};
  TestSupport::RunOnThreads(kThreads + 1, [&](int thread) {
    if (thread == kThreads) {
      if (!withChange) return;
      while (started.load() < kThreads) std::this_thread::yield();
      change();
      changed.store(true);
      return;
    }
    void* live[kLive] = {};
    uint32_t sizes[kLive] = {};
    const char* tags[kLive] = {};
    bool counted = false;
    for (int i = 0;; ++i) {
      const bool after = changed.load();
      const char* tag = after ? kTagAfter : kTagBefore;
      if (withChange ? made[thread][1] == kAfterEach : made[thread][0] == kBeforeEach) break;
      if (failures[thread] > kLive) break;  // a broken chain ends the round rather than hang it
      const int slot = i % kLive;
      if (live[slot]) {
        if (GetBlockSize(live[slot]) != sizes[slot] || !AllBytes(live[slot], sizes[slot], uint8_t(slot)))
          ++failures[thread];
        FreeTagged(live[slot], 0, __FILE__, __LINE__, tags[slot]);
        live[slot] = nullptr;
      }
      sizes[slot] = SizeOf(thread, 0, i);
      if (!counted) {
        counted = true;
        started.fetch_add(1);
      }
      if (!AllocateTagged(&live[slot], sizes[slot], 0, __FILE__, __LINE__, tag)) {
        ++failures[thread];
        continue;
      }
      std::memset(live[slot], slot, sizes[slot]);
      tags[slot] = tag;
      ++made[thread][after ? 1 : 0];
    }
    for (int slot = 0; slot < kLive; ++slot) FreeTagged(live[slot], 0, __FILE__, __LINE__, tags[slot]);
  });
  RoundTally tally;
  for (int thread = 0; thread < kThreads; ++thread) {
    tally.made[0] += made[thread][0];
    tally.made[1] += made[thread][1];
    tally.failures += failures[thread];
  }
  return tally;
}

RoundTally AllocateInRound() {
  return AllocateInRound(false, [] {});
}

TEST(MemoryThreadsTest, ALayerPushedWhileOthersAllocateSeesEveryRequestAfterThePush) {
  CountingLayer layer;
  bool pushed = false;
  const RoundTally during = AllocateInRound(true, [&] { pushed = layer.Push(); });
  ASSERT_TRUE(pushed);
  EXPECT_EQ(0, during.failures);
  EXPECT_EQ(during.made[1], layer.Allocations(kTagAfter));
  EXPECT_EQ(during.made[1], layer.Frees(kTagAfter));
  // Those that entered before the push passed it or not; none twice.
  EXPECT_LE(layer.Allocations(kTagBefore), during.made[0]);
  EXPECT_LE(layer.Frees(kTagBefore), during.made[0]);

  // A round with the layer on the chain throughout: every request.
  const uint64_t allocationsBefore = layer.Allocations(kTagBefore);
  const uint64_t freesBefore = layer.Frees(kTagBefore);
  const RoundTally on = AllocateInRound();
  EXPECT_EQ(0, on.failures);
  EXPECT_EQ(on.made[0], layer.Allocations(kTagBefore) - allocationsBefore);
  EXPECT_EQ(on.made[0], layer.Frees(kTagBefore) - freesBefore);

  // Popped between rounds: none of the next round's.
  ASSERT_TRUE(layer.Pop());
  const uint64_t allocationsPopped = layer.Allocations(kTagBefore);
  const uint64_t freesPopped = layer.Frees(kTagBefore);
  const RoundTally off = AllocateInRound();
  EXPECT_EQ(0, off.failures);
  EXPECT_EQ(allocationsPopped, layer.Allocations(kTagBefore));
  EXPECT_EQ(freesPopped, layer.Frees(kTagBefore));
}

TEST(MemoryThreadsTest, ALayerPoppedWhileOthersAllocateLosesNoRequest) {
  // The lower layer stays for the round: every request of it must pass
  // there, those in flight through the popped layer too.
  CountingLayer lower, upper;
  ASSERT_TRUE(lower.Push());
  ASSERT_TRUE(upper.Push());
  bool popped = false;
  const RoundTally during = AllocateInRound(true, [&] { popped = upper.Pop(); });
  ASSERT_TRUE(popped);
  EXPECT_EQ(0, during.failures);
  EXPECT_EQ(0u, upper.Allocations(kTagAfter));
  EXPECT_EQ(0u, upper.Frees(kTagAfter));
  EXPECT_LE(upper.Allocations(kTagBefore), during.made[0]);
  for (const char* tag : {kTagBefore, kTagAfter}) {
    SCOPED_TRACE(tag);
    const uint64_t made = during.made[tag == kTagAfter ? 1 : 0];
    EXPECT_EQ(made, lower.Allocations(tag));
    EXPECT_EQ(made, lower.Frees(tag));
  }

  // The last pushed layer popped while others allocate: the chain goes back
  // to its default layers (and to running without its lock) mid-request;
  // blocks made through the layer are freed after it is gone.
  popped = false;
  const RoundTally last = AllocateInRound(true, [&] { popped = lower.Pop(); });
  ASSERT_TRUE(popped);
  EXPECT_EQ(0, last.failures);
  EXPECT_EQ(during.made[1], lower.Allocations(kTagAfter));
  EXPECT_EQ(during.made[1], lower.Frees(kTagAfter));
}

}  // namespace
