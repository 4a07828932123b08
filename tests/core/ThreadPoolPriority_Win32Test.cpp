// Win32 priorities and affinity of pool workers: what a job changes on its
// thread is undone before the worker's next job (the POSIX body has a single
// priority level and records affinity only, so there is nothing to undo).
#include <windows.h>

#include "GTest.h"
#include "Tessaril/ThreadPool.h"

using namespace Tessaril::Thread;

namespace {

struct Observation {
  int priorityAtStart = 12345;    // GetThreadPriority when the job began
  DWORD_PTR maskAtStart = 0;      // the thread's mask when the job began
  int priorityAfterChange = 12345;
  bool lower = false;             // the job lowers priority and narrows affinity
};

int32_t Observe(void* argument) {
  Observation* seen = static_cast<Observation*>(argument);
  seen->priorityAtStart = GetThreadPriority(GetCurrentThread());
  // Setting a mask returns the previous one; put it straight back.
  seen->maskAtStart = SetThreadAffinityMask(GetCurrentThread(), 1);
  SetThreadAffinityMask(GetCurrentThread(), seen->maskAtStart);
  if (seen->lower) {
    // Through the job's own record: it acts on the calling thread.
    SetPriority(GetCurrent(), kPriorityLowest);
    SetAffinity(GetCurrent(), AffinitySetting{0, 0});
    seen->priorityAfterChange = GetThreadPriority(GetCurrentThread());
  }
  return 0;
}

TEST(ThreadPoolPriorityTest, AJobLoweringItsPriorityDoesNotLeaveTheWorkerThere) {
  ThreadPool* pool = nullptr;
  ASSERT_TRUE(ThreadPool::Create(1, &pool, 1, AffinitySetting{1, 0}));
  Observation first, second;
  first.lower = true;
  ThreadRecord* job = nullptr;
  ASSERT_TRUE(ThreadPool::Run(pool, Observe, &first, &job));
  EXPECT_TRUE(Join(job));
  Release(job);
  // Join returns once the job's function has returned; the one worker is
  // handed out again once it is back on the idle stack.
  for (int waited = 0; waited < 20000 && !ThreadPool::Run(pool, Observe, &second, &job); ++waited)
    Tessaril::Thread::Sleep(1);
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(Join(job));
  Release(job);
  ThreadPool::Destroy(pool);

  EXPECT_EQ(first.priorityAtStart, THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(first.priorityAfterChange, THREAD_PRIORITY_LOWEST) << "the job did lower it";
  EXPECT_EQ(second.priorityAtStart, THREAD_PRIORITY_NORMAL) << "the next job runs at the captured level";
  const DWORD_PTR all = static_cast<DWORD_PTR>(AffinitySetting{1, 0}.ToMask());
  EXPECT_EQ(first.maskAtStart, all);
  EXPECT_EQ(second.maskAtStart, all) << "the captured setting is restored too";
}

}  // namespace
