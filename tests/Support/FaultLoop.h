// The one fault-loop driver of the tests: fails the Nth counted call of an
// operation for N = 1, 2, ... until a run goes through with no fault fired,
// and checks the invariant after every run.
//
// A run arms whatever fault source the test uses (the fault file layer, the
// failing allocator, a crash point), does the work and reports whether the
// fault fired. The check runs after each run, faulted or not, so a test states
// once what must hold whatever N was ("the archive opens with its old or its
// new contents"), and the last, unfaulted run proves the operation succeeds.
#pragma once

#include <cstdint>

#include "GTest.h"

namespace TestSupport {

/// What one run of the loop saw.
struct FaultRun {
  uint32_t n = 0;      // the call that was to fail (1: the first)
  bool fired = false;  // the fault fired in this run
};

/// Upper bound of a loop that would otherwise never end (a fault that always
/// fires, an operation with an unbounded number of calls).
constexpr uint32_t kFaultLoopLimit = 100000;

/// Calls run(n) for n = 1, 2, ...; run arms the fault at the nth counted call,
/// does the work and returns true when the fault fired. After each run
/// check(FaultRun) states the invariant. Stops after the first run in which
/// no fault fired and returns the number of runs that did fail (0 when the
/// first run already had nothing to fail). Fails the test when the limit is
/// reached first.
template <typename Run, typename Check>
uint32_t ForEachFaultPoint(Run&& run, Check&& check, uint32_t limit = kFaultLoopLimit) {
  uint32_t faulted = 0;
  for (uint32_t n = 1; n <= limit; ++n) {
    SCOPED_TRACE(::testing::Message() << "fault at call " << n);
    FaultRun result;
    result.n = n;
    result.fired = run(n);
    check(result);
    if (!result.fired) return faulted;
    ++faulted;
    if (::testing::Test::HasFatalFailure()) return faulted;
  }
  ADD_FAILURE() << "the fault still fired after " << limit << " runs";
  return faulted;
}

}  // namespace TestSupport
