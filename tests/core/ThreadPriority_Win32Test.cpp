// Win32 priorities of the thread module: the seven levels map to Win32
// priorities both ways; a priority outside the map leaves the level alone.
#include <windows.h>

#include "GTest.h"
#include "Tessaril/Thread.h"

using namespace Tessaril::Thread;

namespace {

// Parks the thread until its event is signalled, so its priority can be set and read for the whole
// test.
int32_t WaitForEvent(void* event) {
  Tessaril::Lock::EventWaitForever(static_cast<Tessaril::Lock::Event*>(event));
  return 0;
}

class ThreadPriorityTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE ends SetUp when Create fails, so the test body never runs with a null record_.
  void SetUp() override {
    Tessaril::Lock::EventCreate(&stop_);
    ASSERT_TRUE(Create(WaitForEvent, &stop_, &record_, "priority", 0, 0));
  }
  void TearDown() override {
    // The signal has to precede Join, which would otherwise wait forever, and the event is closed
    // last because the thread waits on it until then.
    Tessaril::Lock::EventSignal(&stop_);
    Join(record_);
    Release(record_);
    Tessaril::Lock::EventClose(&stop_);
  }
  Tessaril::Lock::Event stop_;
  ThreadRecord* record_ = nullptr;
};

TEST_F(ThreadPriorityTest, LevelsRoundTripThroughWin32Priorities) {
  // Indexed by level, so the order must follow the level constants, from idle at 0 to time
  // critical at 6.
  const int win32[7] = {THREAD_PRIORITY_IDLE,   THREAD_PRIORITY_LOWEST,
                        THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                        THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                        THREAD_PRIORITY_TIME_CRITICAL};
  for (int32_t level = kPriorityIdle; level <= kPriorityTimeCritical; ++level) {
    ASSERT_TRUE(SetPriority(record_, level)) << level;
    EXPECT_EQ(GetThreadPriority(static_cast<HANDLE>(record_->handle)), win32[level]) << level;
    // -1 is no level, so a GetPriority that writes nothing fails the comparison.
    int32_t read = -1;
    GetPriority(record_, &read);
    EXPECT_EQ(read, level);
  }
  EXPECT_FALSE(SetPriority(record_, 7));
  EXPECT_EQ(GetThreadPriority(static_cast<HANDLE>(record_->handle)), THREAD_PRIORITY_TIME_CRITICAL)
      << "a refused level changes nothing";
}

TEST_F(ThreadPriorityTest, UnmappedWin32PriorityLeavesTheLevelAsItWas) {
  // Priorities between the mapped ones exist only in the real-time class.
  const DWORD oldClass = GetPriorityClass(GetCurrentProcess());
  const bool realTime = SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS) != 0;
  // Windows may grant a lower class than asked and still report success, so the test also needs -7
  // itself to be accepted.
  const bool set = realTime && SetThreadPriority(static_cast<HANDLE>(record_->handle), -7);
  int32_t level = 42;
  if (set) GetPriority(record_, &level);
  // Both priorities are restored before GTEST_SKIP, which returns from the test; the class applies
  // to the whole process.
  SetThreadPriority(static_cast<HANDLE>(record_->handle), THREAD_PRIORITY_NORMAL);
  SetPriorityClass(GetCurrentProcess(), oldClass);
  if (!set) GTEST_SKIP() << "this system refuses the real-time priority -7";
  EXPECT_EQ(level, 42);
}

TEST_F(ThreadPriorityTest, RecordsWithoutHandleActOnTheirOwnThread) {
  ThreadRecord* main = GetCurrent();
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(main->handle, nullptr);
  const int before = GetThreadPriority(GetCurrentThread());
  EXPECT_TRUE(SetPriority(main, kPriorityAboveNormal));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_TRUE(SetPriority(main, kPriorityNormal));
  // Restored through Win32 directly, since the main thread goes on to run other tests.
  SetThreadPriority(GetCurrentThread(), before);
}

}  // namespace
