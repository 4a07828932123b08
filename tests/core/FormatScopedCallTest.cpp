// Scope guards and the guarded callback.
#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "BlockedThread.h"
#include "GTest.h"
#include "TestThread.h"
#include "WaitUntil.h"
#include "Tessaril/Lock.h"
#include "Tessaril/ScopedCall.h"

using Tessaril::Util::ScopedCall;
using Tessaril::Util::ScopedCall2;

namespace {

// Shared by the three callbacks below, so each test that reads it sets it to zero first.
int g_calls = 0;

// The argument carries a pointer: it must arrive whole.
void StoreSeven(uintptr_t argument) {
  ++g_calls;
  *reinterpret_cast<int64_t*>(argument) = 7;
}

void Throw(uintptr_t) {
  // Counted before the throw, so the test can tell a swallowed exception from a callback that
  // never ran.
  ++g_calls;
  throw std::runtime_error("from a guard");
}

void AddInto(uintptr_t target, uintptr_t amount) {
  ++g_calls;
  *reinterpret_cast<uint64_t*>(target) += amount;
}

TEST(FormatScopedCallTest, ScopedCallRunsAtScopeExitUnlessDismissed) {
  g_calls = 0;
  int64_t value = 0;
  { ScopedCall guard(StoreSeven, reinterpret_cast<uintptr_t>(&value)); }
  EXPECT_EQ(value, 7);
  EXPECT_EQ(g_calls, 1);

  // Clears the 7 left by the first guard; otherwise a dismissed guard that still ran could not be
  // seen in the value.
  value = 0;
  {
    ScopedCall guard(StoreSeven, reinterpret_cast<uintptr_t>(&value));
    guard.Dismiss();
    EXPECT_TRUE(guard.IsDismissed());
  }
  EXPECT_EQ(value, 0);
  EXPECT_EQ(g_calls, 1);

  { ScopedCall none(nullptr, 0); }
  EXPECT_EQ(g_calls, 1);
}

TEST(FormatScopedCallTest, ExceptionsDoNotLeaveTheGuard) {
  g_calls = 0;
  EXPECT_NO_THROW({ ScopedCall guard(Throw, 0); });
  EXPECT_EQ(g_calls, 1);
}

TEST(FormatScopedCallTest, ScopedCall2PassesBothArguments) {
  g_calls = 0;
  uint64_t total = 1;
  { ScopedCall2 guard(AddInto, reinterpret_cast<uintptr_t>(&total), uintptr_t(1) << 40); }
  // The amount 1 << 40 does not fit in 32 bits, so a truncated argument would leave 1 here instead
  // of 1099511627777.
  EXPECT_EQ(total, (uint64_t(1) << 40) + 1);
  {
    ScopedCall2 guard(AddInto, reinterpret_cast<uintptr_t>(&total), 5);
    guard.Dismiss();
  }
  EXPECT_EQ(g_calls, 1);
}

struct Probe {
  int calls = 0;
  // Starts at -1 so that the 0 expected from Invoke differs from never having been called.
  int32_t lastValue = -1;
  bool answer = true;
};

bool Record(void* userData, int32_t value) {
  Probe* probe = static_cast<Probe*>(userData);
  ++probe->calls;
  probe->lastValue = value;
  return probe->answer;
}

TEST(FormatScopedCallTest, GuardedCallbackInvokesUntilClearedOrCancelled) {
  GuardedCallback empty;
  EXPECT_FALSE(empty.Invoke());

  Probe probe;
  GuardedCallback callback(Record, &probe);
  EXPECT_TRUE(callback.Invoke());
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.lastValue, 0);
  probe.answer = false;
  // This false is the callback's own answer, since the count still rises to 2; after Clear, Invoke
  // returns false with the count unchanged.
  EXPECT_FALSE(callback.Invoke());
  EXPECT_EQ(probe.calls, 2);

  callback.Clear();
  EXPECT_FALSE(callback.Invoke());
  EXPECT_EQ(probe.calls, 2);

  callback.Set(Record, &probe);
  probe.answer = true;
  EXPECT_TRUE(callback.Invoke());
  callback.Cancel();
  EXPECT_TRUE(callback.IsCancelled());
  EXPECT_FALSE(callback.Invoke());
  // Two calls before Clear and one after Set; the Invoke after Cancel adds none.
  EXPECT_EQ(probe.calls, 3);
}

// Once Clear has returned, no call is running and none starts.
struct Race {
  std::atomic<int> inside{0};
  std::atomic<int> calls{0};
  std::atomic<int> attempts{0};      // Invoke calls that have returned
  std::atomic<bool> holdNext{false};  // the next call waits until Clear waits for it
  TestSupport::BlockWatch clearing;
  std::atomic<bool> cleared{false};
  std::atomic<int> violations{0};
};

bool SlowCall(void* userData, int32_t) {
  Race* race = static_cast<Race*>(userData);
  race->inside.fetch_add(1);
  race->calls.fetch_add(1);
  // The exchange lets exactly one call take the hold, and the flag dropping to false tells the
  // test that this call is now inside.
  if (race->holdNext.exchange(false)) {
    EXPECT_TRUE(race->clearing.WaitUntilBlocked([race] { return race->cleared.load(); }));
  }
  // The test sets cleared only after Clear returns, so seeing it true here means a call overlapped
  // the end of Clear.
  if (race->cleared.load()) race->violations.fetch_add(1);
  race->inside.fetch_sub(1);
  return true;
}

TEST(FormatScopedCallTest, ClearWaitsForARunningCall) {
  Race race;
  GuardedCallback callback(SlowCall, &race);
  std::atomic<bool> stop{false};
  {
    TestSupport::TestThread invoker([&] {
      while (!stop.load()) {
        (void)callback.Invoke();
        race.attempts.fetch_add(1);
      }
    });
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return race.calls.load() >= 3; }));
    race.holdNext.store(true);
    // A call is running, held until Clear waits for it.
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return !race.holdNext.load(); }));
    // Must precede Clear, because the held callback waits on this watch while Clear waits for the
    // callback.
    race.clearing.AboutToBlock();
    callback.Clear();
    race.cleared.store(true);
    EXPECT_EQ(race.inside.load(), 0);
    const int callsAtClear = race.calls.load();
    const int attemptsAtClear = race.attempts.load();
    // One whole Invoke after Clear had returned.
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return race.attempts.load() >= attemptsAtClear + 2; }));
    EXPECT_EQ(race.calls.load(), callsAtClear);
    stop.store(true);
  }
  EXPECT_EQ(race.violations.load(), 0);
}

}  // namespace
