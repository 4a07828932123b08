// A fault-injecting file layer for tests (never part of the product).
//
// Pushed on a file stack, it counts every operation that passes it, per
// slot. Armed with a plan, it fails the Nth call among the chosen slots (a
// mask of SlotBit values) with a chosen code and operating-system error,
// once or from then on, and hands everything else to the layer below. A
// test raises N until nothing fires to fail every I/O of an operation in
// turn, then checks that the operation failed cleanly.
//
// Header-only, so that tests/Support stays an interface target. The counters
// and the plan are atomics: calls may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"

namespace TestSupport {

/// What an armed fault layer fails.
struct FaultPlan {
  uint32_t slotMask = 0;      // Tessaril::File::SlotBit() of each slot that counts and may fail
  uint32_t failAt = 1;        // the Nth counted call fails (1: the first)
  bool persistent = false;    // false: only the Nth; true: the Nth and every later one
  int32_t code = Tessaril::File::kErrorRead;  // code left in the thread's error context
  uint32_t osError = 0;       // operating-system error stored beside it
};

/// The plan most write-path tests use: the Nth Write or WriteAt fails with
/// the file layer's write error.
inline FaultPlan WriteFaultAt(uint32_t n) {
  FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotWrite) |
                  Tessaril::File::SlotBit(Tessaril::File::kSlotWriteAt);
  plan.failAt = n;
  plan.code = Tessaril::File::kErrorWrite;
  return plan;
}

/// Message of the error record an injected failure pushes.
constexpr const char* kFaultMessage = "Fault layer - injected failure";

class FaultLayer {
 public:
  FaultLayer() {
    static const Tessaril::File::FileStackOps kKind = MakeKind();
    holder_.Assign(Tessaril::File::FileStackLayer::Create(&kKind, new State, DestroyState));
  }
  ~FaultLayer() {
    Disarm();
    (void)PopFromDefault();
  }
  FaultLayer(const FaultLayer&) = delete;
  FaultLayer& operator=(const FaultLayer&) = delete;

  /// Sets the plan and clears the counters.
  void Arm(const FaultPlan& plan) {
    State* state = GetState();
    state->mask.store(0);
    Reset();
    state->failAt.store(plan.failAt);
    state->persistent.store(plan.persistent);
    state->code.store(plan.code);
    state->osError.store(plan.osError);
    state->mask.store(plan.slotMask);
  }
  /// Arms the plan, runs work, disarms; true when a failure was injected
  /// meanwhile (the run of a TestSupport::ForEachFaultPoint loop).
  template <typename Work>
  bool FailsDuring(const FaultPlan& plan, Work&& work) {
    Arm(plan);
    work();
    const bool fired = Failures() > 0;
    Disarm();
    return fired;
  }
  /// Fails nothing from now on; the counters go on.
  void Disarm() { GetState()->mask.store(0); }
  void Reset() {
    State* state = GetState();
    for (auto& calls : state->calls) calls.store(0);
    state->openFlags.store(0);
    state->counted.store(0);
    state->failures.store(0);
  }

  void PushOnDefault() {
    Tessaril::File::FileStack::PushDefault(GetLayer());
  }
  /// True when the layer was the default stack's top and is off it now.
  bool PopFromDefault() { return Tessaril::File::FileStack::PopDefault(GetLayer()); }

  Tessaril::File::FileStackLayer* GetLayer() const { return holder_.GetTop(); }

  /// Calls of one slot that passed this layer (failed ones included).
  uint32_t CallsOf(int32_t slot) const { return GetState()->calls[slot].load(); }
  /// Every open flag of the Open calls that passed this layer since the last
  /// reset, together (a test that a reader never asks for write access).
  uint32_t OpenFlagsSeen() const { return GetState()->openFlags.load(); }
  /// Calls of the armed slots since the plan was set.
  uint32_t CountedCalls() const { return GetState()->counted.load(); }
  /// Calls failed on purpose since the plan was set.
  uint32_t Failures() const { return GetState()->failures.load(); }

 private:
  struct State {
    std::atomic<uint32_t> mask{0};          // armed slots; 0 when disarmed
    std::atomic<uint32_t> failAt{1};        // the plan's N
    std::atomic<bool> persistent{false};    // the plan's once/persistent choice
    std::atomic<int32_t> code{0};           // the plan's code
    std::atomic<uint32_t> osError{0};       // the plan's OS error
    std::atomic<uint32_t> calls[Tessaril::File::kSlotCount] = {};  // per-slot counters
    std::atomic<uint32_t> openFlags{0};     // the flags of every Open, or-ed together
    std::atomic<uint32_t> counted{0};       // calls of armed slots
    std::atomic<uint32_t> failures{0};      // injected failures
  };

  static void DestroyState(void* context) { delete static_cast<State*>(context); }

  static Tessaril::File::FileStackOps MakeKind() {
    Tessaril::File::FileStackOps kind{};
    for (auto& slot : kind.slots) slot = Body;
    return kind;
  }

  static bool Body(Tessaril::File::FileStack* stack, Tessaril::File::FileStackOp* op) {
    using namespace Tessaril::File;
    auto* state = static_cast<State*>(stack->GetTop()->context);
    int32_t slot = op->operation;
    state->calls[slot].fetch_add(1);
    if (slot == kSlotOpen) state->openFlags.fetch_or(op->flags);
    if (state->mask.load() & SlotBit(slot)) {
      uint32_t n = state->counted.fetch_add(1) + 1;
      uint32_t failAt = state->failAt.load();
      if (state->persistent.load() ? n >= failAt : n == failAt) {
        state->failures.fetch_add(1);
        int32_t code = state->code.load();
        SetLastOSError(state->osError.load());
        SetLastErrorCode(code);
        ReportError(code, kFaultMessage, kFacilityFile);
        if (slot == kSlotRead || slot == kSlotReadAt || slot == kSlotWrite || slot == kSlotWriteAt) {
          op->count = 0;
        }
        return false;
      }
    }
    return FileStack::DispatchBelow(stack, op);
  }

  State* GetState() const { return static_cast<State*>(holder_.GetTop()->context); }

  Tessaril::File::FileStack holder_;  // keeps the layer (and its state) alive
};

/// A plan that refuses every flush of whole volumes (FlushVolumes) with code
/// 9, as a system without one does: the callers flush each file instead.
inline FaultPlan RefuseVolumeFlushes() {
  FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotFlushVolumes);
  plan.failAt = 1;
  plan.persistent = true;
  plan.code = Tessaril::File::kErrorUnsupported;
  return plan;
}

}  // namespace TestSupport
