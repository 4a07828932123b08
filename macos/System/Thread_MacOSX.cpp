// macOS body of the thread module on POSIX threads: pthread_create, joins and
// detaches, scheduling priorities, thread-specific keys and the thread-exit
// hook. Only POSIX code lives here; the rules are in
// core/Source/System/Thread/Thread.cpp and ThreadLocalStorage.cpp.
//
// Keys are created with their slot's destructor, so the system destroys a
// value at any thread's end (clearing it first); the module's own threads
// have already destroyed theirs when their function returned.
//
// Thread-exit hook: one key whose destructor runs the thread's exit
// callbacks; a thread that gets one stores a non-null marker in it.
//
// Affinity: macOS has no processor masks for threads, so a valid setting is
// only recorded.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>

#include "Thread/ThreadInternal.h"

namespace System_Thread {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(void*), "pthread_t must fit a record's handle");
static_assert(sizeof(pthread_key_t) <= sizeof(uintptr_t), "pthread_key_t must fit a slot");

// joinClaimed values.
constexpr int32_t kNotJoined = 0;
constexpr int32_t kJoining = 1;
constexpr int32_t kJoined = 2;

pthread_key_t g_exitKey;
bool g_haveExitKey = false;

// Thread ids: the first use on a thread takes the next number, so ids stay
// unique for the life of the process (unlike pthread_t values).
std::atomic<uint32_t> g_nextThreadId{1};
thread_local uint32_t t_threadId = 0;

void ExitHook(void*) { Tessaril::Thread::TlsCallback(nullptr, 3, nullptr); }

void* ThreadMain(void* argument) {
  ThreadRecord* record = static_cast<ThreadRecord*>(argument);
  record->threadId = CurrentThreadId();
  return reinterpret_cast<void*>(static_cast<intptr_t>(RunThread(record)));
}

void* ToHandle(pthread_t thread) {
  void* handle = nullptr;
  std::memcpy(&handle, &thread, sizeof thread);
  return handle;
}

pthread_t FromHandle(void* handle) {
  pthread_t thread;
  std::memcpy(&thread, &handle, sizeof thread);
  return thread;
}

// The thread to act on: the record's own, or for a record without one (the
// main thread's, a pool job's) the calling thread when the record is its own.
bool TargetThread(ThreadRecord* record, pthread_t* thread) {
  if (record->handle) {
    *thread = FromHandle(record->handle);
    return true;
  }
  if (record == Tessaril::Thread::GetCurrent()) {
    *thread = pthread_self();
    return true;
  }
  return false;
}

// A policy's range never changes, and a pool worker restores its priority
// after every job: each policy's two system calls are made once. An entry
// holds low + 1 in the high half and high + 1 in the low half; 0 = not read.
constexpr int kCachedPolicies = 8;
std::atomic<uint64_t> g_priorityRanges[kCachedPolicies];

// Levels spread evenly over the policy's range; a policy with a single
// priority (Linux's default) can only be at the normal level.
bool PriorityRange(int policy, int* low, int* high) {
  const bool cached = policy >= 0 && policy < kCachedPolicies;
  const uint64_t entry = cached ? g_priorityRanges[policy].load(std::memory_order_relaxed) : 0;
  if (entry) {
    *low = static_cast<int>(entry >> 32) - 1;
    *high = static_cast<int>(entry & 0xffffffffu) - 1;
  } else {
    *low = sched_get_priority_min(policy);
    *high = sched_get_priority_max(policy);
    if (cached && *low >= 0 && *high >= 0)
      g_priorityRanges[policy].store((uint64_t(uint32_t(*low) + 1) << 32) | (uint32_t(*high) + 1),
                                     std::memory_order_relaxed);
  }
  return *low >= 0 && *high > *low;
}

int LevelPriority(int low, int high, int32_t level) { return low + (high - low) * level / 6; }

}  // namespace

void PlatformInitialize() { g_haveExitKey = pthread_key_create(&g_exitKey, ExitHook) == 0; }

void ArmThreadExit() {
  if (g_haveExitKey && !pthread_getspecific(g_exitKey))
    pthread_setspecific(g_exitKey, reinterpret_cast<void*>(1));
}

uint32_t CurrentThreadId() {
  if (!t_threadId) t_threadId = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return t_threadId;
}

void YieldThread() { sched_yield(); }

bool Spawn(ThreadRecord* record, uint32_t, uint32_t stackSize) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  if (stackSize > 0) {
    const size_t size = stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize;
    pthread_attr_setstacksize(&attributes, size);
  }
  // A held thread waits for its state in RunThread; nothing else to do here.
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, ThreadMain, record);
  pthread_attr_destroy(&attributes);
  if (started != 0) return false;
  record->handle = ToHandle(thread);
  return true;
}

void ResumeSpawned(ThreadRecord*) {}

bool WaitForThread(ThreadRecord* record) {
  if (!record->handle) return false;
  // pthread_join may be called once: the first joiner waits in it, any other
  // waits for the finished state.
  int32_t expected = kNotJoined;
  if (record->joinClaimed.compare_exchange_strong(expected, kJoining)) {
    const bool joined = pthread_join(FromHandle(record->handle), nullptr) == 0;
    record->joinClaimed.store(joined ? kJoined : kNotJoined);
    return joined;
  }
  while (record->state.load(std::memory_order_acquire) != Tessaril::Thread::kStateFinished &&
         record->joinClaimed.load() != kJoined)
    Tessaril::Thread::Sleep(1);
  return true;
}

void CloseThreadHandle(ThreadRecord* record) {
  if (!record->handle) return;
  if (record->joinClaimed.load() != kJoined) pthread_detach(FromHandle(record->handle));
  record->handle = nullptr;
}

bool SetPlatformPriority(ThreadRecord* record, int32_t level) {
  pthread_t thread;
  if (!TargetThread(record, &thread)) return false;
  int policy;
  sched_param parameter;
  if (pthread_getschedparam(thread, &policy, &parameter) != 0) return false;
  int low, high;
  if (!PriorityRange(policy, &low, &high)) return level == Tessaril::Thread::kPriorityNormal;
  parameter.sched_priority = LevelPriority(low, high, level);
  return pthread_setschedparam(thread, policy, &parameter) == 0;
}

bool GetPlatformPriority(ThreadRecord* record, int32_t* level) {
  pthread_t thread;
  if (!TargetThread(record, &thread)) return false;
  int policy;
  sched_param parameter;
  if (pthread_getschedparam(thread, &policy, &parameter) != 0) return false;
  int low, high;
  if (!PriorityRange(policy, &low, &high)) {
    *level = Tessaril::Thread::kPriorityNormal;
    return true;
  }
  for (int32_t i = 0; i < 7; ++i) {
    if (LevelPriority(low, high, i) == parameter.sched_priority) {
      *level = i;
      return true;
    }
  }
  return false;
}

bool SetPlatformAffinity(ThreadRecord*, uint64_t) { return true; }

bool AllocateKey(uintptr_t* index, Destructor destructor) {
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) return false;
  *index = static_cast<uintptr_t>(key);
  return true;
}

void* GetKeyValue(uintptr_t index) { return pthread_getspecific(static_cast<pthread_key_t>(index)); }

void SetKeyValue(uintptr_t index, void* value) {
  pthread_setspecific(static_cast<pthread_key_t>(index), value);
}

}  // namespace System_Thread
