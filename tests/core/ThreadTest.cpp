// Behaviour of the thread module: record lifetime in both orders, joins, held
// threads, names, the current record, priorities and affinity settings, exit
// callbacks, the pool-worker branches a thread pool relies on, and the worker
// group. The same file runs against the Win32 body (under Wine) and the POSIX
// body.
#include <atomic>
#include <string>
#include <vector>

#include "Thread/PoolWorker.h"
#include "Thread/ThreadInternal.h"
#include "BlockedThread.h"
#include "GTest.h"
#include "WaitUntil.h"
#include "TestThread.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/Thread.h"

using namespace Tessaril::Thread;
using Tessaril::Lock::Event;
using TestSupport::RunOnThreads;
using TestSupport::TestThread;

namespace {

using TestSupport::kPatienceMs;
using TestSupport::WaitUntil;

// Compares addresses and never reads through the pointer, so it can be asked about a record that
// has already been freed. A new record allocated at the same address would count as found.
bool IsRegistered(const ThreadRecord* record) {
  System_Thread::RecordSnapshot snapshot;
  System_Thread::SnapshotRecords(&snapshot);
  bool found = false;
  for (int32_t i = 0; i < snapshot.count; ++i) found = found || snapshot.records[i] == record;
  System_Thread::FreeSnapshot(&snapshot);
  return found;
}

// Polls until the record has left the thread set (it was freed).
bool BecomesUnregistered(const ThreadRecord* record) {
  return WaitUntil([&] { return !IsRegistered(record); });
}

// A thread body that waits for its event and returns 7.
struct Gate {
  // The thread waits on this event inside the Gate, so a test must see the thread finish before
  // its Gate goes out of scope.
  Event open;
  std::atomic<int> entered{0};
  std::atomic<ThreadRecord*> seenCurrent{nullptr};
  Gate() { Tessaril::Lock::EventCreate(&open); }
  ~Gate() { Tessaril::Lock::EventClose(&open); }
  static int32_t Body(void* argument) {
    Gate* gate = static_cast<Gate*>(argument);
    gate->seenCurrent = GetCurrent();
    // Set after seenCurrent, so a test that sees entered nonzero also finds the record stored.
    gate->entered = 1;
    Tessaril::Lock::EventWaitForever(&gate->open);
    return 7;
  }
};

// The number travels inside the pointer value itself, so nothing has to stay alive for the thread
// to read it.
int32_t ReturnArgument(void* argument) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(argument));
}

TEST(ThreadTest, CreatorReleasingFirstLeavesTheRecordToTheThread) {
  Gate gate;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(Gate::Body, &gate, &record, "first", 0, 0));
  ASSERT_NE(record, nullptr);
  // One reference belongs to the creator and one to the thread; the record is freed when both are
  // gone. The closed gate keeps the thread from dropping its own early.
  EXPECT_EQ(record->referenceCount, 2);
  EXPECT_TRUE(IsRunning(record));
  Release(record);
  EXPECT_TRUE(IsRegistered(record)) << "the running thread still holds its reference";
  // From here on the thread may free the record at any moment, so the last check uses just its
  // address.
  Tessaril::Lock::EventSignal(&gate.open);
  EXPECT_TRUE(BecomesUnregistered(record)) << "the thread frees the record when it ends";
}

TEST(ThreadTest, ThreadEndingFirstLeavesTheRecordToTheCreator) {
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(ReturnArgument, reinterpret_cast<void*>(41), &record, nullptr, 0, 0));
  EXPECT_TRUE(Join(record));
  EXPECT_FALSE(IsRunning(record));
  EXPECT_EQ(record->state.load(), kStateFinished);
  EXPECT_EQ(record->result, 41) << "the result stays readable until the creator releases";
  // Join may return once the state is final, a moment before the thread drops its reference.
  (void)WaitUntil([&] { return record->referenceCount <= 1; });
  EXPECT_EQ(record->referenceCount, 1);
  EXPECT_TRUE(IsRegistered(record)) << "the creator's reference keeps it";
  // This is the last reference, as the count of 1 above shows, so the record goes within the call
  // and needs no polling.
  Release(record);
  EXPECT_FALSE(IsRegistered(record));
}

TEST(ThreadTest, DetachedThreadFreesItsOwnRecord) {
  Gate gate;
  // StartDetached hands back no record, so the test learns the address from the thread through
  // seenCurrent. With no creator's reference the count is 1, and the fields may be read only while
  // the gate is closed.
  ASSERT_TRUE(StartDetached(Gate::Body, &gate, "detached"));
  (void)WaitUntil([&] { return bool(gate.entered); });
  ThreadRecord* record = gate.seenCurrent;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->referenceCount, 1);
  EXPECT_STREQ(record->name, "detached");
  Tessaril::Lock::EventSignal(&gate.open);
  EXPECT_TRUE(BecomesUnregistered(record));
}

TEST(ThreadTest, JoinNeedsNoWaitForNullOrFinishedRecordsAndWorksTwice) {
  // For null there is nothing to wait for or free: Join and Release report success, while
  // IsRunning says false.
  EXPECT_TRUE(Join(nullptr));
  EXPECT_FALSE(IsRunning(nullptr));
  EXPECT_TRUE(Release(nullptr));

  Gate gate;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(Gate::Body, &gate, &record, "join", 0, 0));
  std::atomic<int> joined{0};
  // -1 marks a join that failed and 0 one that has not returned, so the two cannot be confused.
  TestThread joiner([&] { joined = Join(record) ? 1 : -1; });
  Tessaril::Lock::EventSignal(&gate.open);
  joiner.Join();
  EXPECT_EQ(joined.load(), 1);
  EXPECT_TRUE(Join(record)) << "a second join returns at once";
  EXPECT_TRUE(Join(record));
  EXPECT_EQ(record->result, 7);
  Release(record);
}

TEST(ThreadTest, ManyThreadsReleasedInEitherOrderAllGetFreed) {
  // Of the 64 records the 32 odd ones are joined before their release; the 32 even ones are
  // released while their threads may still be running. After that the pointers serve as addresses
  // only.
  std::vector<ThreadRecord*> records(64, nullptr);
  for (size_t i = 0; i < records.size(); ++i)
    ASSERT_TRUE(Create(ReturnArgument, reinterpret_cast<void*>(i), &records[i], "many", 0, 0));
  for (size_t i = 0; i < records.size(); ++i) {
    if (i % 2) {
      EXPECT_TRUE(Join(records[i]));  // odd: ended first; even: released at once
    }
    Release(records[i]);
  }
  for (ThreadRecord* record : records) EXPECT_TRUE(BecomesUnregistered(record));
}

TEST(ThreadTest, NameIsKeptWholeAndMissingNameIsEmpty) {
  const std::string name(200, 'n');
  ThreadRecord* named = nullptr;
  ThreadRecord* unnamed = nullptr;
  ASSERT_TRUE(Create(ReturnArgument, nullptr, &named, name.c_str(), 0, 0));
  ASSERT_TRUE(Create(ReturnArgument, nullptr, &unnamed, nullptr, 0, 0));
  // Safe to read even if the thread has already ended, because the creator's reference is held
  // until the Release below.
  EXPECT_EQ(std::string(named->name), name);
  EXPECT_STREQ(unnamed->name, "");
  Join(named);
  Join(unnamed);
  Release(named);
  Release(unnamed);
}

TEST(ThreadTest, HeldThreadCountsAsRunningAndStartsOnlyWhenResumed) {
  Gate gate;
  ThreadRecord* record = nullptr;
  // Taken before Create so that the thread it adds can be told from those already there.
  const std::vector<long> before = TestSupport::KernelThreadIds();
  ASSERT_TRUE(Create(Gate::Body, &gate, &record, "held", kCreateHeld, 0));
  EXPECT_EQ(record->state.load(), kStateHeld);
  EXPECT_TRUE(IsRunning(record));
  // The new thread waits to be resumed, or (wrongly) runs its function.
  TestSupport::BlockWatch held;
  held.Announce(TestSupport::NewKernelThread(before));
  ASSERT_TRUE(held.WaitUntilBlocked([&] { return gate.entered.load() != 0; }));
  // A thread that wrongly ran would block too, on gate.open. Gate::Body sets entered before that
  // wait, so the counter, not the blocking, tells the two cases apart.
  EXPECT_EQ(gate.entered.load(), 0) << "a held thread must not run its function";
  EXPECT_TRUE(Resume(record));
  // The first Resume took the record out of the held state, so this one is refused.
  EXPECT_FALSE(Resume(record)) << "only a held record resumes";
  Tessaril::Lock::EventSignal(&gate.open);
  EXPECT_TRUE(Join(record));
  EXPECT_EQ(gate.entered.load(), 1);
  Release(record);
}

TEST(ThreadTest, StackSizeIsAccepted) {
  ThreadRecord* record = nullptr;
  // Shows that a thread asked for with 256 KiB of stack starts and returns its result; the size it
  // really gets is not measured.
  ASSERT_TRUE(Create(ReturnArgument, reinterpret_cast<void*>(5), &record, nullptr, 0, 256 * 1024));
  EXPECT_TRUE(Join(record));
  EXPECT_EQ(record->result, 5);
  Release(record);
}

TEST(ThreadTest, CurrentRecordIsTheThreadsOwnAndNullForForeignThreads) {
  ThreadRecord* main = GetCurrent();
  ASSERT_NE(main, nullptr) << "the main thread has a record";
  // The module did not create the main thread, so its record carries neither handle nor function,
  // yet it counts as running.
  EXPECT_EQ(main->handle, nullptr);
  EXPECT_EQ(main->function, nullptr);
  EXPECT_TRUE(IsRunning(main));

  Gate gate;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(Gate::Body, &gate, &record, nullptr, 0, 0));
  Tessaril::Lock::EventSignal(&gate.open);
  // The body stores seenCurrent before it can finish, so the value is there once Join returns.
  Join(record);
  EXPECT_EQ(gate.seenCurrent.load(), record);
  Release(record);

  // Starts out non-null, so the null checked below must come from GetCurrent on the foreign
  // thread.
  ThreadRecord* foreign = main;
  TestThread([&] { foreign = GetCurrent(); }).Join();
  EXPECT_EQ(foreign, nullptr);
}

TEST(ThreadTest, PriorityLevelsOutsideTheRangeAreRefused) {
  Gate gate;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(Gate::Body, &gate, &record, nullptr, 0, 0));
  EXPECT_TRUE(SetPriority(record, kPriorityNormal));
  // -1 and 7 lie just outside the two ends of the range 0 to 6.
  for (int32_t bad : {-1, 7, 100}) EXPECT_FALSE(SetPriority(record, bad)) << bad;
  int32_t level = -5;
  GetPriority(record, &level);
  EXPECT_EQ(level, kPriorityNormal) << "refused levels change nothing";
  EXPECT_FALSE(SetPriority(nullptr, kPriorityNormal));
  Tessaril::Lock::EventSignal(&gate.open);
  Join(record);
  Release(record);
}

TEST(ThreadTest, AffinitySettingValidityAndMasks) {
  const int32_t n = Tessaril::System::GetLogicalProcessorCount();
  // Shifting a 64-bit value by 64 is undefined, hence the separate branch. With n = 8 the other
  // one gives 256 - 1, the eight lowest bits.
  const uint64_t all = n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
  struct Case {
    AffinitySetting setting;
    bool valid;
    uint64_t mask;
  };
  // In mode 0 the value is a processor index, valid from 0 to n - 1, and mode 1 means all
  // processors whatever the value. ToMask answers for invalid settings too: the index wraps modulo
  // 64, so 67 gives bit 3 and -1 gives bit 63, and an unknown mode gives mask 1.
  const Case cases[] = {
      {{0, 0}, true, 1},
      {{0, n - 1}, true, uint64_t(1) << ((n - 1) % 64)},
      {{0, n}, false, uint64_t(1) << (n % 64)},
      {{0, -1}, false, uint64_t(1) << 63},
      {{0, 67}, 67 < n, uint64_t(1) << 3},
      {{1, 0}, true, all},
      {{1, -42}, true, all},
      {{2, 0}, false, 1},
      {{-1, 0}, false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.setting.IsValid(), c.valid) << c.setting.mode << "," << c.setting.value;
    EXPECT_EQ(c.setting.ToMask(), c.mask) << c.setting.mode << "," << c.setting.value;
  }
}

TEST(ThreadTest, SetAffinityRecordsOnlyValidSettings) {
  Gate gate;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(Gate::Body, &gate, &record, nullptr, 0, 0));
  // Filled with 7 so that both fields must be overwritten for the checks below to pass.
  AffinitySetting setting = {7, 7};
  EXPECT_TRUE(GetAffinity(record, &setting)) << "{0, 0} at creation";
  EXPECT_EQ(setting.mode, 0);
  EXPECT_EQ(setting.value, 0);

  const int32_t n = Tessaril::System::GetLogicalProcessorCount();
  // n is one past the last processor index, the smallest index that is refused.
  EXPECT_FALSE(SetAffinity(record, {0, n}));
  EXPECT_FALSE(SetAffinity(record, {3, 0}));
  EXPECT_EQ(record->affinity.mode, 0) << "a refused setting is not recorded";
  EXPECT_TRUE(SetAffinity(record, {1, 0}));
  EXPECT_TRUE(GetAffinity(record, &setting));
  EXPECT_EQ(setting.mode, 1);
  Tessaril::Lock::EventSignal(&gate.open);
  Join(record);
  Release(record);
}

// ---- exit callbacks -------------------------------------------------------------

struct ExitLog {
  // One counter for each callback argument, so the argument must stay below 256; the highest used
  // here is 219. They are atomic because several threads end at the same time.
  std::atomic<int> calls[256];
  ExitLog() {
    for (auto& c : calls) c = 0;
  }
};
// A callback receives a single pointer, which already carries the index, so the log is reached
// through this global. It has to point at a live log from the first registration until the last
// callback has run.
ExitLog* g_exitLog = nullptr;
void CountExit(void* argument) { ++g_exitLog->calls[reinterpret_cast<intptr_t>(argument)]; }

TEST(ThreadTest, ExitCallbacksBeyondSixteenAllRunOnceWhenTheirThreadEnds) {
  ExitLog log;
  g_exitLog = &log;
  std::atomic<int> seenBeforeEnd{0};
  TestThread([&] {
    for (intptr_t i = 0; i < 40; ++i) AddExitCallback(reinterpret_cast<void*>(i), CountExit);
    // Summed on the registering thread while it is still alive, so a callback that ran too early
    // would show up here.
    int sum = 0;
    for (intptr_t i = 0; i < 40; ++i) sum += log.calls[i];
    seenBeforeEnd = sum;
  }).Join();
  EXPECT_EQ(seenBeforeEnd.load(), 0) << "callbacks wait for the thread's end";
  for (intptr_t i = 0; i < 40; ++i) EXPECT_EQ(log.calls[i].load(), 1) << i;
  g_exitLog = nullptr;
}

TEST(ThreadTest, ExitCallbacksOfConcurrentThreadsRunOnTheirOwnThreadsEnd) {
  ExitLog log;
  g_exitLog = &log;
  RunOnThreads(8, [](int t) {
    // Thread t registers 25 indexes of its own, from t * 25: thread 0 has 0 to 24 and thread 7 has
    // 175 to 199. With no index shared, a count of 1 means that callback ran exactly once.
    for (intptr_t i = 0; i < 25; ++i) AddExitCallback(reinterpret_cast<void*>(t * 25 + i), CountExit);
  });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(log.calls[i].load(), 1) << i;

  // A module thread's callbacks run at its end as well.
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Create(
      [](void*) -> int32_t {
        for (intptr_t i = 200; i < 220; ++i) AddExitCallback(reinterpret_cast<void*>(i), CountExit);
        return 0;
      },
      nullptr, &record, nullptr, 0, 0));
  // Join may return before the exit callbacks have run, so the test then polls for the last index
  // instead of relying on the join.
  Join(record);
  Release(record);
  (void)WaitUntil([&] { return log.calls[219] != 0; });
  for (int i = 200; i < 220; ++i) EXPECT_EQ(log.calls[i].load(), 1) << i;
  g_exitLog = nullptr;
}

// ---- what a thread pool relies on -------------------------------------------------

// A stand-in for a pool worker: a module thread that plays the worker and
// runs one "job" record, the way the pool sets them up.
struct FakePool {
  PoolWorker worker{};
  // A second pointer to the job, needed because the worker clears worker.job when the job ends.
  ThreadRecord* job = nullptr;
  Event go;
  std::atomic<ThreadRecord*> currentInJob{nullptr};
  FakePool() {
    Tessaril::Lock::EventCreate(&worker.ready);
    Tessaril::Lock::EventCreate(&worker.wake);
    Tessaril::Lock::EventCreate(&go);
  }
  ~FakePool() {
    Tessaril::Lock::EventClose(&worker.ready);
    Tessaril::Lock::EventClose(&worker.wake);
    Tessaril::Lock::EventClose(&go);
  }
  static int32_t WorkerBody(void* argument) {
    FakePool* pool = static_cast<FakePool*>(argument);
    // Waiting for wake comes first because the test fills in the worker, the owners and the job
    // after this thread has been created.
    Tessaril::Lock::EventWaitForever(&pool->worker.wake);
    pool->currentInJob = GetCurrent();
    Tessaril::Lock::EventWaitForever(&pool->go);  // the job runs until the test lets it end
    // The state becomes final before worker.job is cleared, and ready is signalled last, so a
    // joiner woken by ready finds the job completely finished.
    pool->job->state.store(kStateFinished);
    ThreadRecord* finished = pool->worker.job.exchange(nullptr);
    // Gives up the worker's reference; the test goes on using the job until its own Release.
    Release(finished);
    Tessaril::Lock::EventSignal(&pool->worker.ready);
    return 0;
  }
};

TEST(ThreadTest, PoolJobRecordsAreCurrentInTheJobAndJoinedThroughTheReadyEvent) {
  FakePool pool;
  ThreadRecord* workerThread = nullptr;
  ASSERT_TRUE(Create(FakePool::WorkerBody, &pool, &workerThread, "worker", 0, 0));
  pool.worker.thread = workerThread;
  // Both records name the same worker as owner, so Join has to tell them apart: the job's record
  // waits for ready, the worker's own record for its thread.
  workerThread->owner = &pool.worker;
  pool.job = System_Thread::NewRecord(nullptr, nullptr, nullptr);
  ASSERT_NE(pool.job, nullptr);
  pool.job->state.store(kStateRunning);
  pool.job->owner = &pool.worker;
  // Must be set before wake is signalled, since the worker asks for its current record right after
  // waking and is expected to get the job, not workerThread.
  pool.worker.job = pool.job;
  Tessaril::Lock::EventSignal(&pool.worker.wake);

  (void)WaitUntil([&] { return pool.currentInJob.load() != nullptr; });
  EXPECT_EQ(pool.currentInJob.load(), pool.job) << "inside a job the job's record is current";

  std::atomic<int> joined{0};
  TestSupport::BlockWatch watch;
  TestThread joiner([&] {
    watch.AboutToBlock();
    joined = Join(pool.job) ? 1 : -1;
  });
  // The predicate covers a join that returns without waiting, which the check below then reports.
  ASSERT_TRUE(watch.WaitUntilBlocked([&] { return joined.load() != 0; }));
  EXPECT_EQ(joined.load(), 0) << "the join waits for the job";
  ThreadRecord* job = pool.job;
  Tessaril::Lock::EventSignal(&pool.go);
  joiner.Join();
  EXPECT_EQ(joined.load(), 1);
  // The worker signals ready once, so finding it signalled after the join shows that the joiner
  // did not use it up for others.
  EXPECT_EQ(Tessaril::Lock::EventWait(&pool.worker.ready, kPatienceMs), &pool.worker.ready)
      << "the joiner passes the ready signal on";

  // A job whose worker has moved on (but not finished, as far as its record
  // says) needs no wait.
  job->state.store(kStateRunning);
  // The worker set worker.job to null when it finished, so it no longer names this job, and Join
  // returns although the state says running.
  EXPECT_TRUE(Join(job));
  Release(job);

  EXPECT_TRUE(Join(workerThread)) << "the worker's own record joins its thread";
  Release(workerThread);
}

// ---- worker group -------------------------------------------------------------

std::atomic<int> g_workerRuns{0};
// Adds its argument to the total, so the sum shows both that the function ran and that its
// argument arrived.
void CountWorkerRun(void* argument) { g_workerRuns += static_cast<int>(reinterpret_cast<intptr_t>(argument)); }

TEST(ThreadTest, WorkerGroupRunsHandedFunctionsAndStopsItsWorkers) {
  WorkerGroup group;
  // Init sets the worker count but starts no threads, so the test builds three workers by hand.
  group.Init();
  EXPECT_EQ(group.workerCount, Tessaril::System::GetLogicalProcessorCount());
  EXPECT_TRUE(group.workers.empty());

  for (int i = 0; i < 3; ++i) {
    auto* worker = new WorkerGroup::Worker{};
    Tessaril::Lock::EventCreate(&worker->wake);
    Tessaril::Lock::EventCreate(&worker->done);
    // Set before Create, because the new thread may look at its worker as soon as it starts.
    worker->run = true;
    ASSERT_TRUE(Create(WorkerGroup::WorkerMain, worker, &worker->thread, "group", 0, 0));
    // From here the group owns the worker, which Destroy frees.
    group.workers.push_back(worker);
  }
  g_workerRuns = 0;
  for (WorkerGroup::Worker* worker : group.workers) {
    // Argument and function are stored before wake is signalled, so the worker never wakes to a
    // half-filled request. Waiting for done makes the runs follow one another, and the total is
    // read after the last: 3 workers times 2 is 6.
    worker->argument = reinterpret_cast<void*>(2);
    worker->function = CountWorkerRun;
    Tessaril::Lock::EventSignal(&worker->wake);
    EXPECT_EQ(Tessaril::Lock::EventWait(&worker->done, kPatienceMs), &worker->done);
  }
  EXPECT_EQ(g_workerRuns.load(), 6);

  // Saved first because StopWorker sets the worker's thread to null; afterwards the pointer is
  // used as an address only.
  ThreadRecord* first = group.workers[0]->thread;
  group.StopWorker(group.workers[0]);
  EXPECT_EQ(group.workers[0]->thread, nullptr);
  EXPECT_TRUE(BecomesUnregistered(first));
  // The first worker is already stopped and has a null thread, so Destroy must cope with that as
  // well as with running ones.
  group.Destroy();  // stops the others and frees all three
  EXPECT_TRUE(group.workers.empty());
}

}  // namespace
