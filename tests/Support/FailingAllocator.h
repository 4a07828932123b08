// A failing layer of the allocator chain for tests (never part of the
// product).
//
// Pushed on top of the process-wide chain, it counts the allocations
// (Allocate and Reallocate requests) of one thread that pass it and keeps
// the blocks they made, with their sizes, until they are freed (on any
// thread). Armed with a plan, it fails the Nth counted allocation, once or
// from then on, or every one that would take the bytes made since the plan
// was set past a budget. A test raises N (or the budget) until nothing fires
// and checks after each run that the operation failed cleanly and that the
// kept bytes went back to where they stood before it: nothing leaked.
//
// What reaches it depends on the build. Explicit requests (AllocateTagged,
// the AllocSTL containers, Sys::String) always do; the global new and delete
// (std::vector, std::string, new (std::nothrow)) only where the build routes
// them through the chain (TESSARIL_REPLACE_GLOBAL_NEW: posix and win32, not
// the sanitizer builds). TESSARIL_REPLACE_GLOBAL_NEW tells a test which.
//
// Only one thread is watched (the one that set the plan, at first the one
// that made the layer), so that the counts do not depend on what other
// threads (a log writer, a pool's workers) allocate meanwhile.
//
// Header-only, so that tests/Support stays an interface target. It uses the
// chain only through PushDefaultLayer and PopDefaultLayer (its state is
// found from the kind field of the layer record); its own books live on the
// run-time heap, outside the chain. Several may be pushed; they come off in
// the reverse order.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "Tessaril/Memory.h"

namespace TestSupport {

/// No budget: allocations fail by count only.
constexpr uint64_t kNoByteBudget = ~uint64_t(0);

/// What an armed failing allocator fails.
struct AllocationPlan {
  uint32_t failAt = 0;                 // the Nth counted allocation fails (1: the first); 0: none by count
  bool persistent = false;             // false: only the Nth; true: the Nth and every later one
  uint64_t byteBudget = kNoByteBudget; // bytes the watched thread may add from the plan on
};

class FailingAllocator {
 public:
  FailingAllocator() {
    state_.watched.store(std::this_thread::get_id());
    layer_ = Tessaril::Memory::PushDefaultLayer(&state_.kind);
  }
  ~FailingAllocator() {
    Disarm();
    // Left on the chain, the layer would point at freed state: layers go in
    // the reverse order of their making.
    if (layer_ && !Pop()) {
      std::fputs("FailingAllocator: destroyed while another layer lies above it\n", stderr);
      std::abort();
    }
  }
  FailingAllocator(const FailingAllocator&) = delete;
  FailingAllocator& operator=(const FailingAllocator&) = delete;

  /// The layer is on the chain (false: the chain could not take it).
  bool Pushed() const { return layer_ != nullptr; }
  /// Takes the layer off; true when it was the chain's top.
  bool Pop() {
    if (!layer_) return false;
    const bool popped = Tessaril::Memory::PopDefaultLayer(layer_);
    if (popped) layer_ = nullptr;
    return popped;
  }

  /// Sets the plan, clears the counters and watches the calling thread, and
  /// it alone: a thread that arms while a worker runs under its own plan
  /// takes the watch from it (re-arm only after joining the worker).
  void Arm(const AllocationPlan& plan) {
    state_.armed.store(false);
    state_.watched.store(std::this_thread::get_id());
    state_.counted.store(0);
    state_.failures.store(0);
    state_.failAt.store(plan.failAt);
    state_.persistent.store(plan.persistent);
    state_.budget.store(plan.byteBudget);
    {
      std::lock_guard<std::mutex> hold(state_.lock);
      state_.armBase = state_.liveBytes;
    }
    state_.armed.store(true);
  }
  /// Fails nothing from now on; counting and keeping go on.
  void Disarm() { state_.armed.store(false); }

  /// Allocations of the watched thread since the plan was set (failed ones included).
  uint32_t Allocations() const { return state_.counted.load(); }
  /// Allocations failed on purpose since the plan was set.
  uint32_t Failures() const { return state_.failures.load(); }
  /// Bytes and blocks that the watched thread made through the layer and nobody freed yet.
  uint64_t LiveBytes() const {
    std::lock_guard<std::mutex> hold(state_.lock);
    return state_.liveBytes;
  }
  uint64_t LiveBlocks() const {
    std::lock_guard<std::mutex> hold(state_.lock);
    return state_.blocks.size();
  }

 private:
  // The books' allocator: the run-time heap, never the chain (whose requests
  // the books are kept for).
  template <class T>
  struct HeapAllocator {
    using value_type = T;
    HeapAllocator() = default;
    template <class U>
    HeapAllocator(const HeapAllocator<U>&) {}
    T* allocate(std::size_t count) {
      void* block = std::malloc(count * sizeof(T));
      if (!block) throw std::bad_alloc();
      return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) { std::free(block); }
    template <class U>
    bool operator==(const HeapAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const HeapAllocator<U>&) const { return false; }
  };
  using BlockMap = std::unordered_map<void*, uint64_t, std::hash<void*>, std::equal_to<void*>,
                                      HeapAllocator<std::pair<void* const, uint64_t>>>;

  // The layer's template comes first, so that a handler finds the state from
  // the kind field of the layer record the chain copied from it.
  struct State {
    State() : kind{nullptr, nullptr, {Allocate, nullptr, Free, Reallocate, nullptr}} {}
    Tessaril::Memory::AllocatorLayer kind;
    std::atomic<bool> armed{false};
    std::atomic<std::thread::id> watched{};
    std::atomic<uint32_t> failAt{0};
    std::atomic<bool> persistent{false};
    std::atomic<uint64_t> budget{kNoByteBudget};
    std::atomic<uint32_t> counted{0};    // allocations of the watched thread since Arm
    std::atomic<uint32_t> failures{0};   // injected failures since Arm
    mutable std::mutex lock;             // guards the books below
    BlockMap blocks;                     // live blocks of the watched thread -> size
    uint64_t liveBytes = 0;              // sum of their sizes
    uint64_t armBase = 0;                // liveBytes when the plan was set
  };

  static State* StateOf(Tessaril::Memory::AllocatorLayer* layer) {
    // kind is State's first member (State is not standard-layout because of
    // its atomics and mutex, but the member sits at offset 0 all the same).
    return reinterpret_cast<State*>(const_cast<Tessaril::Memory::AllocatorLayer*>(layer->kind));
  }

  static bool Forward(Tessaril::Memory::AllocatorLayer* layer, Tessaril::Memory::AllocRequest* request) {
    for (Tessaril::Memory::AllocatorLayer* below = layer->next; below; below = below->next) {
      if (Tessaril::Memory::LayerHandler handler = below->handlers[request->operation]) {
        return handler(below, request);
      }
    }
    return false;
  }

  // True when this allocation (of `size` bytes replacing a block of
  // `replaced` kept bytes) is to fail.
  static bool ShouldFail(State* state, uint64_t size, uint64_t replaced) {
    if (std::this_thread::get_id() != state->watched.load()) return false;
    const uint32_t n = state->counted.fetch_add(1) + 1;
    if (!state->armed.load()) return false;
    const uint32_t failAt = state->failAt.load();
    bool fail = failAt != 0 && (state->persistent.load() ? n >= failAt : n == failAt);
    const uint64_t budget = state->budget.load();
    if (!fail && budget != kNoByteBudget) {
      std::lock_guard<std::mutex> hold(state->lock);
      const uint64_t after = state->liveBytes - replaced + size;
      fail = after > state->armBase && after - state->armBase > budget;
    }
    if (fail) {
      state->failures.fetch_add(1);
      Fired(n);
    }
    return fail;
  }

  // Called at each injected failure: a place for a debugger's breakpoint
  // ("break TestSupport::FailingAllocator::Fired if n == 17").
  __attribute__((noinline)) static void Fired(uint32_t n) { asm volatile("" ::"r"(n)); }

  // Size the books hold for a block; 0 when it is not theirs.
  static uint64_t KeptSize(State* state, void* block) {
    if (!block) return 0;
    std::lock_guard<std::mutex> hold(state->lock);
    auto found = state->blocks.find(block);
    return found == state->blocks.end() ? 0 : found->second;
  }

  static void Keep(State* state, void* block, uint64_t size) {
    if (std::this_thread::get_id() != state->watched.load()) return;
    std::lock_guard<std::mutex> hold(state->lock);
    state->blocks[block] = size;
    state->liveBytes += size;
  }

  static void Drop(State* state, void* block) {
    std::lock_guard<std::mutex> hold(state->lock);
    auto found = state->blocks.find(block);
    if (found == state->blocks.end()) return;
    state->liveBytes -= found->second;
    state->blocks.erase(found);
  }

  static bool Allocate(Tessaril::Memory::AllocatorLayer* layer, Tessaril::Memory::AllocRequest* request) {
    State* state = StateOf(layer);
    if (ShouldFail(state, request->size, 0)) {
      request->block = nullptr;
      return false;
    }
    if (!Forward(layer, request)) return false;
    Keep(state, request->block, request->size);
    return true;
  }

  static bool Free(Tessaril::Memory::AllocatorLayer* layer, Tessaril::Memory::AllocRequest* request) {
    State* state = StateOf(layer);
    void* block = request->block;
    // Out of the books first: once freed, the address may be handed out again.
    Drop(state, block);
    return Forward(layer, request);
  }

  static bool Reallocate(Tessaril::Memory::AllocatorLayer* layer, Tessaril::Memory::AllocRequest* request) {
    State* state = StateOf(layer);
    void* old = request->block;
    if (ShouldFail(state, request->size, KeptSize(state, old))) {
      request->block = nullptr;  // the old block stays the caller's
      return false;
    }
    const uint64_t size = request->size;
    // Out of the books before the heap may hand the address to another thread.
    const uint64_t kept = KeptSize(state, old);
    if (kept) Drop(state, old);
    if (!Forward(layer, request)) {
      if (kept) Keep(state, old, kept);
      return false;
    }
    Keep(state, request->block, size);
    return true;
  }

  State state_;
  Tessaril::Memory::AllocatorLayer* layer_ = nullptr;
};

}  // namespace TestSupport
