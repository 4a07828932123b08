// The shutdown callbacks of "Tessaril::ThreadLocalStorage" and
// "Tessaril::Thread", called here in the registry's order: pending exit
// callbacks of every thread run, then the main thread's values are destroyed
// (cleared first) and its record goes. A program of its own: the module is
// shut down afterwards.
#include <atomic>

#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/Thread.h"
#include "Tessaril/ThreadLocalStorage.h"

using namespace Tessaril;

namespace {

ThreadLocalStorage::Slot g_slot;
std::atomic<int> g_destroyed{0};
std::atomic<int> g_slotStillSet{0};
std::atomic<int> g_exitCalls{0};

void Destroy(void*) {
  ++g_destroyed;
  if (ThreadLocalStorage::GetValue(&g_slot)) ++g_slotStillSet;
}
void CountExit(void*) { ++g_exitCalls; }

TEST(ThreadShutdownTest, ShutdownRunsPendingExitCallbacksThenTheMainThreadsDestructors) {
  int value = 0;
  ASSERT_TRUE(ThreadLocalStorage::EnsureKey(&g_slot, Destroy));
  ThreadLocalStorage::SetValue(&g_slot, &value);
  ASSERT_NE(Thread::GetCurrent(), nullptr);

  // A thread that is still alive at the shutdown has its callback run then.
  Lock::Event registered, finish;
  Lock::EventCreate(&registered);
  Lock::EventCreate(&finish);
  TestSupport::TestThread alive([&] {
    Thread::AddExitCallback(nullptr, CountExit);
    Lock::EventSignal(&registered);
    Lock::EventWaitForever(&finish);
  });
  Lock::EventWaitForever(&registered);

  ThreadLocalStorage::Shutdown();
  EXPECT_EQ(g_exitCalls.load(), 1) << "whatever its thread";
  EXPECT_EQ(g_destroyed.load(), 0) << "the main thread's values go with the thread shutdown";

  Thread::Shutdown();
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(g_slotStillSet.load(), 0) << "cleared before its destructor runs";
  EXPECT_EQ(ThreadLocalStorage::GetValue(&g_slot), nullptr);
  EXPECT_EQ(Thread::GetCurrent(), nullptr) << "the main thread's record is gone";

  Lock::EventSignal(&finish);
  alive.Join();
  EXPECT_EQ(g_exitCalls.load(), 1) << "run once, not again at the thread's end";

  // Threads still work after the shutdown.
  Thread::ThreadRecord* record = nullptr;
  ASSERT_TRUE(Thread::Create([](void*) -> int32_t { return 3; }, nullptr, &record, nullptr, 0, 0));
  EXPECT_TRUE(Thread::Join(record));
  EXPECT_EQ(record->result, 3);
  Thread::Release(record);
  Lock::EventClose(&registered);
  Lock::EventClose(&finish);
}

}  // namespace
