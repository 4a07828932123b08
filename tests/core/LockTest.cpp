// Behaviour of the lock primitives; the same file runs against the Win32 body
// (under Wine) and the POSIX body.
#include <atomic>
#include <vector>

#include "BlockedThread.h"
#include "GTest.h"
#include "WaitUntil.h"
#include "TestThread.h"
#include "Tessaril/Lock.h"

using namespace Tessaril::Lock;
using TestSupport::BlockWatch;
using TestSupport::RunOnThreads;
using TestSupport::TestThread;

namespace {

using TestSupport::kPatienceMs;  // only a lost signal reaches it
using TestSupport::WaitUntil;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitMutex(&mutex_);
    EventCreate(&event_);
  }
  void TearDown() override {
    EventClose(&event_);
    DestroyMutex(&mutex_);
  }
  Mutex mutex_;
  Event event_;
};

TEST_F(LockTest, MutexIsRecursiveAndTryEnterRespectsOwnership) {
  EnterMutex(&mutex_);
  EnterMutex(&mutex_);  // the owner enters again without blocking
  EXPECT_EQ(TryEnterMutex(&mutex_), &mutex_) << "owner's try-enter succeeds";
  LeaveMutex(&mutex_);

  Mutex* otherResult = &mutex_;
  TestThread([&] { otherResult = TryEnterMutex(&mutex_); }).Join();
  EXPECT_EQ(otherResult, nullptr) << "held twice, another thread must not get it";

  LeaveMutex(&mutex_);
  TestThread([&] { otherResult = TryEnterMutex(&mutex_); }).Join();
  EXPECT_EQ(otherResult, nullptr) << "still held once";

  LeaveMutex(&mutex_);
  TestThread([&] {
    otherResult = TryEnterMutex(&mutex_);
    if (otherResult) LeaveMutex(otherResult);
  }).Join();
  EXPECT_EQ(otherResult, &mutex_) << "released as often as entered";
}

TEST_F(LockTest, MutexExcludesConcurrentWriters) {
  int64_t counter = 0;
  RunOnThreads(8, [&](int) {
    for (int i = 0; i < 20000; ++i) {
      ScopedMutex hold(&mutex_);
      ++counter;
    }
  });
  EXPECT_EQ(counter, 8 * 20000);
}

TEST_F(LockTest, EventWaitZeroPollsAndSignalIsKeptUntilOneWait) {
  EXPECT_EQ(EventWait(&event_, 0), nullptr) << "unsignalled: time-out 0 polls";
  EXPECT_TRUE(EventSignal(&event_));
  EXPECT_TRUE(EventSignal(&event_));  // two signals coalesce
  EXPECT_EQ(EventWait(&event_, 0), &event_) << "a signal before the wait is kept";
  EXPECT_EQ(EventWait(&event_, 0), nullptr) << "auto-reset: two signals release one wait";
  EXPECT_EQ(EventWait(&event_, 30), nullptr) << "a short time-out expires";
}

TEST_F(LockTest, EventReleasesWaiterOnAnotherThread) {
  std::atomic<int> released{0};
  std::atomic<bool> returned{false};
  BlockWatch watch;
  TestThread waiter([&] {
    watch.AboutToBlock();
    if (EventWaitSignalled(&event_)) released = 1;
    returned = true;
  });
  ASSERT_TRUE(watch.WaitUntilBlocked([&] { return returned.load(); }));
  EXPECT_EQ(released.load(), 0);
  EXPECT_FALSE(returned.load()) << "the wait returned without a signal";
  EventSignal(&event_);
  waiter.Join();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(EventWait(&event_, 0), nullptr) << "the wait consumed the signal";
}

TEST_F(LockTest, OneSignalReleasesOneOfTwoWaiters) {
  std::atomic<int> released{0};
  BlockWatch watches[2];
  std::atomic<bool> returned[2] = {{false}, {false}};
  // The time-outs only end a test whose signal was lost; under load a waiter
  // may be woken long after the signal.
  auto wait = [&](int index) {
    watches[index].AboutToBlock();
    if (EventWait(&event_, kPatienceMs)) ++released;
    returned[index] = true;
  };
  TestThread a([&] { wait(0); }), b([&] { wait(1); });
  for (int index : {0, 1})
    ASSERT_TRUE(watches[index].WaitUntilBlocked([&] { return returned[index].load(); })) << index;
  EXPECT_EQ(released.load(), 0) << "a wait returned without a signal";
  EventSignal(&event_);
  ASSERT_TRUE(WaitUntil([&] { return returned[0].load() || returned[1].load(); }));
  // The other waiter must be asleep again, or still: a second waiter released
  // by the same signal returns instead.
  const int other = returned[0].load() ? 1 : 0;
  ASSERT_TRUE(watches[other].WaitUntilBlocked([&] { return returned[other].load(); }));
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(returned[other].load()) << "one signal released both waiters";
  EventSignal(&event_);
  a.Join();
  b.Join();
  EXPECT_EQ(released.load(), 2);
}

// Each signal is given only once the last one was taken, so none coalesce:
// every one must release exactly one waiter, whether the waiters are asleep
// or just going to sleep. With waiters that time out around the signals too,
// a wake-up left over from one that timed out must not lose a signal.
TEST_F(LockTest, EverySignalReleasesOneWaiterAmongSleepersAndTimeOuts) {
  constexpr int kSignals = 2000;
  constexpr int kWaiters = 4;
  for (const bool withTimeOuts : {false, true}) {
    SCOPED_TRACE(withTimeOuts ? "half the waiters time out" : "waiters without time-out");
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};
    std::vector<TestThread> waiters;
    for (int w = 0; w < kWaiters; ++w)
      waiters.emplace_back([&, w] {
        while (!stop.load()) {
          const bool released = withTimeOuts && w % 2 ? EventWait(&event_, 1) != nullptr
                                                      : EventWaitSignalled(&event_);
          if (released && !stop.load()) ++taken;
        }
        ++ended;
      });
    int lostAt = -1;
    for (int i = 0; i < kSignals && lostAt < 0; ++i) {
      EXPECT_TRUE(EventSignal(&event_));
      // Mostly a quick look, now and then a pause so that the waiters fall
      // asleep; past a few quick looks only the pauses count.
      const int quickLooks = i % 7 == 0 ? 0 : 100;
      for (int look = 0; taken.load() == i && look < quickLooks + int(kPatienceMs); ++look)
        Tessaril::Thread::Sleep(look < quickLooks ? 0 : 1);
      if (taken.load() == i) lostAt = i;
    }
    EXPECT_EQ(lostAt, -1) << "a signal released nobody";
    EXPECT_EQ(taken.load(), lostAt < 0 ? kSignals : lostAt) << "a signal released two waiters";
    stop = true;
    (void)WaitUntil([&] {
      if (ended.load() >= kWaiters) return true;
      EventSignal(&event_);
      return false;
    });
    ASSERT_EQ(ended.load(), kWaiters) << "a waiter was never woken";
    for (TestThread& waiter : waiters) waiter.Join();
    (void)EventWait(&event_, 0);  // a stop signal nobody took
  }
}

TEST(AtomicTest, CountersReturnNewValueAndCompareExchangeChecksExpected) {
  volatile int32_t counter = 0;
  EXPECT_EQ(AtomicIncrement(&counter), 1);
  EXPECT_EQ(AtomicDecrement(&counter), 0);
  EXPECT_EQ(AtomicDecrement(&counter), -1);
  EXPECT_FALSE(AtomicCompareExchange(&counter, 7, 0));
  EXPECT_EQ(counter, -1);
  EXPECT_TRUE(AtomicCompareExchange(&counter, 7, -1));
  EXPECT_EQ(counter, 7);

  volatile int32_t shared = 0;
  RunOnThreads(8, [&](int) {
    for (int i = 0; i < 50000; ++i) AtomicIncrement(&shared);
  });
  EXPECT_EQ(shared, 8 * 50000);
}

constexpr int kOnceCallers = 32;
std::atomic<int> g_onceRuns{0};
std::atomic<int> g_onceFinished{0};
OnceFlag g_once;
BlockWatch g_onceWatches[kOnceCallers];
std::atomic<bool> g_onceReturned[kOnceCallers];
thread_local int t_onceCaller = -1;

// Finishes only once every other caller has reached CallOnce and waits in it
// (or, wrongly, has returned from it).
void SlowInit(uintptr_t argument) {
  ++g_onceRuns;
  for (int i = 0; i < kOnceCallers; ++i) {
    if (i != t_onceCaller) {
      EXPECT_TRUE(g_onceWatches[i].WaitUntilBlocked([i] { return g_onceReturned[i].load(); })) << i;
    }
  }
  g_onceFinished = static_cast<int>(argument);
}

TEST(CallOnceTest, ThirtyTwoThreadsRunItOnceAndAllSeeItFinished) {
  std::atomic<int> sawUnfinished{0};
  RunOnThreads(kOnceCallers, [&](int index) {
    t_onceCaller = index;
    g_onceWatches[index].AboutToBlock();
    CallOnce(SlowInit, &g_once, 42);
    g_onceReturned[index] = true;
    if (g_onceFinished.load() != 42) ++sawUnfinished;
  });
  EXPECT_EQ(g_onceRuns.load(), 1);
  EXPECT_EQ(sawUnfinished.load(), 0) << "callers return only after the function finished";
  CallOnce(SlowInit, &g_once, 7);
  EXPECT_EQ(g_onceRuns.load(), 1) << "a later caller never runs it";
}

}  // namespace
