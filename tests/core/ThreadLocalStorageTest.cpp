// Behaviour of thread-local storage slots: values per thread, destruction at
// the end of foreign threads (made by the test, not by the module) and of
// module threads, each value cleared before its destructor runs, GetOrCreate.
// The same file runs against the Win32 body (under Wine) and the POSIX body.
#include <atomic>
#include <mutex>
#include <set>

#include "Thread/PoolWorker.h"
#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/Thread.h"
#include "Tessaril/ThreadLocalStorage.h"

using namespace Tessaril::ThreadLocalStorage;
using Tessaril::Thread::ThreadRecord;
using TestSupport::RunOnThreads;
using TestSupport::TestThread;

namespace {

// What a slot's destructor saw.
struct DestructorLog {
  std::mutex lock;
  int calls = 0;
  int slotStillSet = 0;  // calls that found their value still in the slot
  std::multiset<void*> values;
  std::multiset<ThreadRecord*> currents;
};

// One slot per test, with a destructor that logs into that test's log.
struct LoggedSlot {
  Slot* slot;
  DestructorLog* log;
};
LoggedSlot g_active = {nullptr, nullptr};

void LogDestruction(void* value) {
  DestructorLog* log = g_active.log;
  std::lock_guard<std::mutex> hold(log->lock);
  ++log->calls;
  if (GetValue(g_active.slot) != nullptr) ++log->slotStillSet;
  log->values.insert(value);
  log->currents.insert(Tessaril::Thread::GetCurrent());
}

class ThreadLocalStorageTest : public ::testing::Test {
 protected:
  void Use(Slot* slot) {
    g_active = {slot, &log_};
    ASSERT_TRUE(EnsureKey(slot, LogDestruction));
  }
  void TearDown() override { g_active = {nullptr, nullptr}; }
  DestructorLog log_;
};

int g_values[8];
void* Value(int i) { return &g_values[i]; }

Slot g_foreignSlot;
TEST_F(ThreadLocalStorageTest, ForeignThreadsValueIsDestroyedOnceWhenItEnds) {
  Use(&g_foreignSlot);
  TestThread([] {
    SetValue(&g_foreignSlot, Value(0));
    SetValue(&g_foreignSlot, Value(0));  // storing again must not destroy twice
    EXPECT_EQ(GetValue(&g_foreignSlot), Value(0));
  }).Join();
  EXPECT_EQ(log_.calls, 1);
  EXPECT_EQ(log_.slotStillSet, 0) << "the value is cleared before its destructor runs";
  EXPECT_EQ(log_.values.count(Value(0)), 1u);
  EXPECT_EQ(GetValue(&g_foreignSlot), nullptr) << "values are per thread";

  TestThread([] {
    SetValue(&g_foreignSlot, Value(1));
    SetValue(&g_foreignSlot, Value(2));  // replaced: only the last one is the thread's
  }).Join();
  TestThread([] {
    SetValue(&g_foreignSlot, Value(3));
    SetValue(&g_foreignSlot, nullptr);  // cleared by the thread: nothing left to destroy
  }).Join();
  EXPECT_EQ(log_.calls, 2);
  EXPECT_EQ(log_.values.count(Value(2)), 1u);
  EXPECT_EQ(log_.values.count(Value(1)) + log_.values.count(Value(3)), 0u);
}

Slot g_moduleSlot;
TEST_F(ThreadLocalStorageTest, ModuleThreadsValueIsDestroyedOnItsOwnThreadAfterItsFunction) {
  Use(&g_moduleSlot);
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Tessaril::Thread::Create(
      [](void*) -> int32_t {
        SetValue(&g_moduleSlot, Value(4));
        return 0;
      },
      nullptr, &record, "tls", 0, 0));
  ASSERT_TRUE(Tessaril::Thread::Join(record));
  EXPECT_EQ(log_.calls, 1);
  EXPECT_EQ(log_.slotStillSet, 0);
  EXPECT_EQ(log_.values.count(Value(4)), 1u);
  EXPECT_EQ(log_.currents.count(record), 1u) << "destroyed on the thread, its record still current";
  Tessaril::Thread::Release(record);
}

Slot g_againSlot;
std::atomic<int> g_storeAgain{0};
void StoreAgainOnce(void* value) {
  LogDestruction(value);
  if (g_storeAgain.exchange(0)) SetValue(&g_againSlot, Value(6));
}

TEST_F(ThreadLocalStorageTest, RunDestructorsDestroysValuesThatDestructorsStoreAnew) {
  g_active = {&g_againSlot, &log_};
  ASSERT_TRUE(EnsureKey(&g_againSlot, StoreAgainOnce));
  TestThread([] {
    g_storeAgain = 1;
    SetValue(&g_againSlot, Value(5));
    RunDestructors();
    EXPECT_EQ(GetValue(&g_againSlot), nullptr);
  }).Join();
  EXPECT_EQ(log_.calls, 2) << "the value stored by the destructor goes in a second pass, and "
                              "nothing is left for the thread's end";
  EXPECT_EQ(log_.slotStillSet, 0);
  EXPECT_EQ(log_.values.count(Value(5)), 1u);
  EXPECT_EQ(log_.values.count(Value(6)), 1u);
}

Slot g_manySlot;
std::atomic<int> g_made{0};
void* MakeInt() {
  ++g_made;
  return new int(0);
}
void DeleteInt(void* value) {
  LogDestruction(value);
  delete static_cast<int*>(value);
}

TEST_F(ThreadLocalStorageTest, GetOrCreateMakesOneValuePerThreadAndEveryOneIsDestroyed) {
  g_active = {&g_manySlot, &log_};
  g_made = 0;
  std::mutex lock;
  std::set<void*> seen;
  std::atomic<int> arrived{0};
  RunOnThreads(16, [&](int) {
    void* first = GetOrCreate(MakeInt, &g_manySlot, DeleteInt);
    void* second = GetOrCreate(MakeInt, &g_manySlot, DeleteInt);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    {
      std::lock_guard<std::mutex> hold(lock);
      seen.insert(first);
    }
    // All values live at once, so no address is reused.
    ++arrived;
    while (arrived < 16) Tessaril::Thread::Sleep(1);
  });
  EXPECT_EQ(g_made.load(), 16);
  EXPECT_EQ(seen.size(), 16u) << "each thread has its own value";
  EXPECT_EQ(log_.calls, 16);
  EXPECT_EQ(log_.slotStillSet, 0);
}

Slot g_keptSlot;
void OtherDestructor(void*) {}
TEST_F(ThreadLocalStorageTest, SlotKeepsItsFirstDestructorAndUnallocatedSlotsHoldNothing) {
  Slot unallocated{};
  EXPECT_FALSE(IsAllocated(&unallocated));
  EXPECT_EQ(GetValue(&unallocated), nullptr);
  SetValue(&unallocated, Value(0));  // ignored
  EXPECT_EQ(GetValue(&unallocated), nullptr);
  EXPECT_EQ(GetOrCreate(nullptr, &g_keptSlot, OtherDestructor), nullptr) << "null factory";

  EXPECT_TRUE(IsAllocated(&g_keptSlot));
  EXPECT_EQ(g_keptSlot.destructor, OtherDestructor);
  EXPECT_TRUE(EnsureKey(&g_keptSlot, LogDestruction));
  EXPECT_EQ(g_keptSlot.destructor, OtherDestructor) << "a slot with an index keeps its destructor";

  static Slot plain;
  ASSERT_TRUE(plain.AllocateIndex());
  EXPECT_TRUE(IsAllocated(&plain));
  EXPECT_EQ(plain.destructor, nullptr);
  SetValue(&plain, Value(7));
  void* other = Value(0);
  TestThread([&] { other = GetValue(&plain); }).Join();
  EXPECT_EQ(GetValue(&plain), Value(7));
  EXPECT_EQ(other, nullptr);
  SetValue(&plain, nullptr);
}

// A pool worker between jobs is treated like a foreign thread: its value is
// still destroyed once, at the worker's end.
Slot g_workerSlot;
Tessaril::Thread::PoolWorker g_worker{};
TEST_F(ThreadLocalStorageTest, IdlePoolWorkersValueIsDestroyedOnce) {
  Use(&g_workerSlot);
  Tessaril::Lock::EventCreate(&g_worker.wake);
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Tessaril::Thread::Create(
      [](void*) -> int32_t {
        Tessaril::Lock::EventWaitForever(&g_worker.wake);  // until the owner is set
        SetValue(&g_workerSlot, Value(3));
        return 0;
      },
      nullptr, &record, "worker", 0, 0));
  g_worker.thread = record;
  record->owner = &g_worker;
  Tessaril::Lock::EventSignal(&g_worker.wake);
  ASSERT_TRUE(Tessaril::Thread::Join(record));
  Tessaril::Thread::Release(record);
  Tessaril::Lock::EventClose(&g_worker.wake);
  EXPECT_EQ(log_.calls, 1);
  EXPECT_EQ(log_.slotStillSet, 0);
}

}  // namespace
