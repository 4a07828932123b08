// Behaviour of the thread pool: the worker limit and last-in-first-out reuse,
// a pool that starts without workers, the job record (current inside the job,
// joinable, holding the result), shutdown waiting for a running job and never
// losing a job it accepted, a job handed to a worker as it goes idle or while
// it sleeps, many detached runs, and the global pool. The same file runs
// against the Win32 body (under Wine) and the POSIX body.
#include <atomic>
#include <memory>
#include <vector>

#include <cstring>

#include "Thread/PoolWorker.h"
#include "Thread/ThreadInternal.h"
#include "BlockedThread.h"
#include "GTest.h"
#include "WaitUntil.h"
#include "TestThread.h"
#include "Tessaril/ThreadPool.h"

using namespace Tessaril::Thread;
using Tessaril::Lock::Event;
using TestSupport::BlockWatch;
using TestSupport::RunOnThreads;
using TestSupport::TestThread;

namespace {

using TestSupport::WaitUntil;

// Live worker threads of all pools, from the thread module's record set.
int WorkerThreadCount() {
  System_Thread::RecordSnapshot snapshot;
  System_Thread::SnapshotRecords(&snapshot);
  int count = 0;
  for (int32_t i = 0; i < snapshot.count; ++i)
    if (std::strcmp(snapshot.records[i]->name, "Tessaril Thread Pool Worker") == 0) ++count;
  System_Thread::FreeSnapshot(&snapshot);
  return count;
}

bool InSnapshot(const ThreadRecord* record) {
  System_Thread::RecordSnapshot snapshot;
  System_Thread::SnapshotRecords(&snapshot);
  bool found = false;
  for (int32_t i = 0; i < snapshot.count; ++i) found = found || snapshot.records[i] == record;
  System_Thread::FreeSnapshot(&snapshot);
  return found;
}

size_t IdleCount(ThreadPool* pool) {
  Tessaril::Lock::ScopedMutex hold(&pool->mutex);
  return pool->idle.size();
}

// A job that reports what it saw and then waits until the test opens it.
struct GatedJob {
  Event open;
  std::atomic<int> entered{0};
  std::atomic<ThreadRecord*> current{nullptr};
  std::atomic<int> finished{0};
  GatedJob() { Tessaril::Lock::EventCreate(&open); }
  ~GatedJob() { Tessaril::Lock::EventClose(&open); }
  void Open() { Tessaril::Lock::EventSignal(&open); }
  static int32_t Body(void* argument) {
    GatedJob* job = static_cast<GatedJob*>(argument);
    job->current = GetCurrent();
    job->entered = 1;
    Tessaril::Lock::EventWaitForever(&job->open);
    job->finished = 1;
    return 42;
  }
};

int32_t Count(void* counter) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return 0;
}

struct PoolHolder {
  ThreadPool* pool = nullptr;
  ~PoolHolder() { ThreadPool::Destroy(pool); }
};

TEST(ThreadPoolTest, PoolWithoutInitialWorkersRunsUpToItsMaximumAndReusesTheLastIdleWorker) {
  PoolHolder holder;
  ASSERT_TRUE(ThreadPool::Create(0, &holder.pool, 2, AffinitySetting{1, 0}));
  ThreadPool* pool = holder.pool;
  EXPECT_TRUE(pool->all.empty());

  GatedJob a, b;
  ThreadRecord* jobA = nullptr;
  ThreadRecord* jobB = nullptr;
  ASSERT_TRUE(ThreadPool::Run(pool, GatedJob::Body, &a, &jobA)) << "an initial count of 0 still runs";
  ASSERT_TRUE(ThreadPool::Run(pool, GatedJob::Body, &b, &jobB));
  ASSERT_TRUE(WaitUntil([&] { return a.entered && b.entered; }));
  EXPECT_NE(jobA->owner, jobB->owner) << "two busy jobs, two workers";

  int extra = 0;
  ThreadRecord* rejected = reinterpret_cast<ThreadRecord*>(1);
  EXPECT_FALSE(ThreadPool::Run(pool, Count, &extra, &rejected)) << "both workers busy, maximum reached";
  EXPECT_EQ(rejected, nullptr);
  EXPECT_EQ(pool->all.size(), 2u);

  // A goes idle first, B last: B's worker is handed out first.
  a.Open();
  ASSERT_TRUE(WaitUntil([&] { return IdleCount(pool) == 1; }));
  b.Open();
  ASSERT_TRUE(WaitUntil([&] { return IdleCount(pool) == 2; }));
  GatedJob c, d;  // held open, so that C's worker is still busy when D is run
  ThreadRecord* jobC = nullptr;
  ThreadRecord* jobD = nullptr;
  ASSERT_TRUE(ThreadPool::Run(pool, GatedJob::Body, &c, &jobC));
  ASSERT_TRUE(ThreadPool::Run(pool, GatedJob::Body, &d, &jobD));
  EXPECT_EQ(jobC->owner, jobB->owner) << "the worker that became idle last";
  EXPECT_EQ(jobD->owner, jobA->owner);
  c.Open();
  d.Open();
  EXPECT_TRUE(Join(jobC));
  EXPECT_TRUE(Join(jobD));
  EXPECT_EQ(c.finished.load() + d.finished.load(), 2);
  EXPECT_EQ(pool->all.size(), 2u) << "no worker beyond the maximum";
  for (ThreadRecord* job : {jobA, jobB, jobC, jobD}) Release(job);
}

TEST(ThreadPoolTest, JobRecordIsCurrentInTheJobJoinableAndHoldsTheResult) {
  PoolHolder holder;
  ASSERT_TRUE(ThreadPool::Create(1, &holder.pool, 1, AffinitySetting{1, 0}));
  GatedJob gate;
  ThreadRecord* job = nullptr;
  ASSERT_TRUE(ThreadPool::Run(holder.pool, GatedJob::Body, &gate, &job));
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load() != 0; }));
  EXPECT_EQ(gate.current.load(), job) << "inside a job its own record is current, not the worker's";
  EXPECT_NE(job->owner, nullptr);
  EXPECT_TRUE(IsRunning(job));
  EXPECT_TRUE(InSnapshot(job)) << "a snapshot of the thread set holds the running job";

  std::atomic<int> joined{0};
  std::atomic<int> finishedWhenJoined{0};
  BlockWatch watch;
  TestThread joiner([&] {
    watch.AboutToBlock();
    const bool ok = Join(job);
    finishedWhenJoined = gate.finished.load();
    joined = ok ? 1 : -1;
  });
  ASSERT_TRUE(watch.WaitUntilBlocked([&] { return joined.load() != 0; }));
  EXPECT_EQ(joined.load(), 0) << "the join waits for the job";
  gate.Open();
  joiner.Join();
  EXPECT_EQ(joined.load(), 1);
  EXPECT_EQ(finishedWhenJoined.load(), 1) << "the join returns after the job's function";
  EXPECT_FALSE(IsRunning(job));
  EXPECT_EQ(job->result, 42);
  EXPECT_TRUE(Join(job)) << "a finished job needs no wait";

  // The worker is idle again and the next job finds it.
  std::atomic<int> counter{0};
  ThreadRecord* next = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return IdleCount(holder.pool) == 1; }));
  ASSERT_TRUE(ThreadPool::Run(holder.pool, Count, &counter, &next));
  EXPECT_EQ(next->owner, job->owner);
  EXPECT_TRUE(Join(next));
  EXPECT_EQ(counter.load(), 1);
  Release(next);
  Release(job);
}

TEST(ThreadPoolTest, ShutdownWaitsForTheRunningJobAndThenRefusesWork) {
  ThreadPool* pool = nullptr;
  ASSERT_TRUE(ThreadPool::Create(2, &pool, 0, AffinitySetting{1, 0}));
  GatedJob gate;
  ThreadRecord* job = nullptr;
  ASSERT_TRUE(ThreadPool::Run(pool, GatedJob::Body, &gate, &job));
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load() != 0; }));

  std::atomic<int> returned{0};
  std::atomic<int> finishedAtReturn{-1};
  BlockWatch watch;
  TestThread stopper([&] {
    watch.AboutToBlock();
    ThreadPool::Shutdown(pool);
    finishedAtReturn = gate.finished.load();
    returned = 1;
  });
  ASSERT_TRUE(watch.WaitUntilBlocked([&] { return returned.load() != 0; }));
  EXPECT_EQ(returned.load(), 0) << "shutdown waits while the job runs";
  gate.Open();
  stopper.Join();
  EXPECT_EQ(finishedAtReturn.load(), 1);
  EXPECT_FALSE(IsRunning(job));
  Release(job);

  int counter = 0;
  ThreadRecord* refused = nullptr;
  EXPECT_FALSE(ThreadPool::Run(pool, Count, &counter, &refused));
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(ThreadPool::AcquireWorker(pool), nullptr);
  ThreadPool::Shutdown(pool);  // a second shutdown does nothing
  EXPECT_TRUE(ThreadPool::Destroy(pool));
  EXPECT_TRUE(ThreadPool::Destroy(nullptr));
}

TEST(ThreadPoolTest, EveryAcceptedRunIsRunEvenWhenShutdownRacesIt) {
  for (int round = 0; round < 20; ++round) {
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(ThreadPool::Create(1, &pool, 0, AffinitySetting{1, 0}));
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::atomic<bool> stop{false};
    RunOnThreads(5, [&](int index) {
      if (index == 0) {
        Tessaril::Thread::Sleep(2);
        ThreadPool::Shutdown(pool);
        stop = true;
        return;
      }
      while (!stop.load())
        if (ThreadPool::RunDetached(pool, Count, &ran)) accepted.fetch_add(1);
    });
    EXPECT_EQ(ran.load(), accepted.load()) << "round " << round << ": a run reported true never ran";
    ThreadPool::Destroy(pool);
  }
}

// ---- hand-off to a worker that goes idle or sleeps ----------------------------------

// The pool's idle callback for the tests below. On the call the test arms,
// it reports that the worker is idle (back on the idle stack, ready
// signalled) and holds the worker there until the test lets it go on to its
// wait. It answers with a watch for the next job before the worker sleeps
// when `expectJob` is set, else with none.
struct IdleHook {
  Event reached;
  Event proceed;
  std::atomic<bool> armed{false};
  std::atomic<bool> expectJob{false};
  std::atomic<int> calls{0};
  IdleHook() {
    Tessaril::Lock::EventCreate(&reached);
    Tessaril::Lock::EventCreate(&proceed);
  }
  ~IdleHook() {
    Tessaril::Lock::EventClose(&reached);
    Tessaril::Lock::EventClose(&proceed);
  }
  static int32_t Callback(void* argument) {
    IdleHook* hook = static_cast<IdleHook*>(argument);
    hook->calls.fetch_add(1);
    if (hook->armed.exchange(false)) {
      Tessaril::Lock::EventSignal(&hook->reached);
      Tessaril::Lock::EventWaitForever(&hook->proceed);
    }
    return hook->expectJob.load() ? 50 : 0;
  }
};

// The pool's first worker is asleep on its wake event (the event's state
// counts it as a sleeper).
bool FirstWorkerAsleep(ThreadPool* pool) {
  Tessaril::Lock::ScopedMutex hold(&pool->mutex);
  return !pool->all.empty() && pool->all[0]->wake.state.load() >= 2;
}

TEST(ThreadPoolTest, AJobHandedOverAsTheWorkerGoesIdleRunsWhetherTheWorkerWatchesOrSleeps) {
  for (const bool expectJob : {false, true}) {
    SCOPED_TRACE(expectJob ? "the worker watches for a job" : "the worker sleeps at once");
    PoolHolder holder;
    ASSERT_TRUE(ThreadPool::Create(1, &holder.pool, 1, AffinitySetting{1, 0}));
    IdleHook hook;
    hook.expectJob = expectJob;
    ThreadPool::SetIdleCallback(holder.pool, IdleHook::Callback, &hook);

    std::atomic<int> counter{0};
    hook.armed = true;
    ThreadRecord* first = nullptr;
    ASSERT_TRUE(ThreadPool::Run(holder.pool, Count, &counter, &first));
    // The worker has finished the first job and is idle, not yet waiting:
    // the second job is handed over right then.
    Tessaril::Lock::EventWaitForever(&hook.reached);
    ThreadRecord* second = nullptr;
    ASSERT_TRUE(ThreadPool::Run(holder.pool, Count, &counter, &second)) << "the idle worker takes it";
    EXPECT_EQ(second->owner, first->owner);
    Tessaril::Lock::EventSignal(&hook.proceed);
    ASSERT_TRUE(WaitUntil([&] { return counter.load() == 2; }))
        << "the wake signalled before the wait is not lost";
    EXPECT_TRUE(Join(second));
    EXPECT_GE(hook.calls.load(), 1);
    Release(first);
    Release(second);
  }
}

TEST(ThreadPoolTest, AWorkerAsleepBetweenJobsIsWokenByTheNextRun) {
  for (const bool expectJob : {false, true}) {
    SCOPED_TRACE(expectJob ? "the worker watches, then sleeps" : "the worker sleeps at once");
    PoolHolder holder;
    ASSERT_TRUE(ThreadPool::Create(1, &holder.pool, 1, AffinitySetting{1, 0}));
    IdleHook hook;
    hook.expectJob = expectJob;
    ThreadPool::SetIdleCallback(holder.pool, IdleHook::Callback, &hook);
    std::atomic<int> counter{0};
    for (int round = 1; round <= 3; ++round) {
      // Idle workers sleep: a watch for a job that does not come ends too.
      ASSERT_TRUE(WaitUntil([&] { return FirstWorkerAsleep(holder.pool); })) << "round " << round;
      ThreadRecord* job = nullptr;
      ASSERT_TRUE(ThreadPool::Run(holder.pool, Count, &counter, &job));
      ASSERT_TRUE(WaitUntil([&] { return counter.load() == round; })) << "woken, round " << round;
      EXPECT_TRUE(Join(job));
      Release(job);
    }
  }
}

// Run in two halves: the handed job waits for its wake-up (a worker without
// an idle callback never watches), Shutdown waits for it too, and a refused
// hand-off leaves nothing to wake.
TEST(ThreadPoolTest, AHandedJobRunsOnceWokenAndShutdownWaitsForTheWake) {
  PoolHolder holder;
  ASSERT_TRUE(ThreadPool::Create(1, &holder.pool, 1, AffinitySetting{1, 0}));
  std::atomic<int> counter{0};
  ThreadRecord* job = nullptr;
  ThreadPool::Handoff handoff;
  ASSERT_TRUE(ThreadPool::Hand(holder.pool, Count, &counter, &job, &handoff));
  ASSERT_NE(handoff.worker, nullptr);
  ThreadRecord* refused = nullptr;
  ThreadPool::Handoff none;
  EXPECT_FALSE(ThreadPool::Hand(holder.pool, Count, &counter, &refused, &none)) << "the one worker is taken";
  EXPECT_EQ(none.worker, nullptr);
  ThreadPool::Wake(&none);  // nothing to wake
  EXPECT_EQ(holder.pool->handoffs.load(), 1) << "a Shutdown now would wait";
  EXPECT_EQ(counter.load(), 0) << "not woken yet";
  ThreadPool::Wake(&handoff);
  EXPECT_EQ(handoff.worker, nullptr);
  EXPECT_TRUE(Join(job));
  Release(job);
  EXPECT_EQ(counter.load(), 1);
  EXPECT_EQ(holder.pool->handoffs.load(), 0);
}

TEST(ThreadPoolTest, ManyDetachedRunsEachRunOnce) {
  constexpr int kThreads = 8;
  constexpr int kRunsPerThread = 500;
  std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[kThreads * kRunsPerThread]);
  for (int i = 0; i < kThreads * kRunsPerThread; ++i) runs[i] = 0;
  std::atomic<int> refused{0};
  RunOnThreads(kThreads, [&](int thread) {
    for (int i = 0; i < kRunsPerThread; ++i)
      if (!RunOnGlobalPool(Count, &runs[thread * kRunsPerThread + i])) refused.fetch_add(1);
  });
  EXPECT_EQ(refused.load(), 0) << "the global pool has no limit";
  for (int i = 0; i < kThreads * kRunsPerThread; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return runs[i].load() != 0; })) << i;
  }
  // The pool's end waits for every accepted run: no second run can come after it.
  EXPECT_TRUE(ThreadPool::DestroyGlobal());
  for (int i = 0; i < kThreads * kRunsPerThread; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST(ThreadPoolTest, GlobalPoolIsCreatedOnceAndRecreatedOnDemand) {
  (void)ThreadPool::DestroyGlobal();
  EXPECT_FALSE(ThreadPool::DestroyGlobal()) << "there is none";
  const int workersBefore = WorkerThreadCount();
  std::atomic<int> created{0};
  RunOnThreads(16, [&](int) {
    if (ThreadPool::CreateGlobal()) created.fetch_add(1);
  });
  EXPECT_EQ(created.load(), 16);
  EXPECT_EQ(WorkerThreadCount(), workersBefore + 1)
      << "sixteen concurrent creations made one pool with its one initial worker";
  EXPECT_TRUE(ThreadPool::DestroyGlobal());
  EXPECT_FALSE(ThreadPool::DestroyGlobal());
  EXPECT_EQ(WorkerThreadCount(), workersBefore) << "its worker is gone with it";

  std::atomic<int> counter{0};
  ThreadRecord* job = nullptr;
  ASSERT_TRUE(ThreadPool::Run(nullptr, Count, &counter, &job)) << "a null pool is the global one";
  EXPECT_TRUE(Join(job));
  EXPECT_EQ(counter.load(), 1);
  Release(job);
  EXPECT_TRUE(ThreadPool::DestroyGlobal());
}

TEST(ThreadPoolTest, GlobalPoolAddsAWorkerForEveryConcurrentJob) {
  ASSERT_TRUE(ThreadPool::CreateGlobal());
  constexpr int kJobs = 6;
  GatedJob gates[kJobs];
  ThreadRecord* jobs[kJobs] = {};
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(ThreadPool::Run(nullptr, GatedJob::Body, &gates[i], &jobs[i]));
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(WaitUntil([&] { return gates[i].entered.load() != 0; })) << i;
  for (int i = 0; i < kJobs; ++i) {
    gates[i].Open();
    EXPECT_TRUE(Join(jobs[i]));
    Release(jobs[i]);
  }
}

}  // namespace
