// The thread pool and its workers: start and stop, the hand-off of one job
// to one worker, the idle stack, and the global pool. Platform-neutral: it
// stands only on the thread module (job records from
// System_Thread::NewJobRecord, threads from Thread::Create) and the lock
// primitives.
//
// Locking: the pool's mutex guards the lists and the running state and is
// held only for list operations; finishing workers need it to get back on
// the idle stack, so a Run must not hold it while it waits. Instead a Run
// counts itself as a hand-off (under the mutex, with the acquire) until it
// has woken its worker, and Shutdown, once it has stopped the hand-outs,
// waits for that count to reach 0 before it stops any worker: a Run that
// reports true always gets its job run.
#include <atomic>
#include <chrono>
#include <new>

#include "Tessaril/ThreadPool.h"
#include "Thread/PoolWorker.h"
#include "Thread/ThreadInternal.h"

namespace Tessaril {
namespace Thread {
namespace {

constexpr const char* kWorkerName = "Tessaril Thread Pool Worker";

// The global pool and the lock that serialises its creation and removal.
std::atomic<ThreadPool*> g_globalPool{nullptr};
Lock::OnceFlag g_globalLockOnce;
Lock::Mutex g_globalLock;

void InitGlobalLock(uintptr_t) { Lock::InitMutex(&g_globalLock); }

// The thread module's shutdown calls this for the global pool.
void ShutdownGlobalPool() { (void)ThreadPool::DestroyGlobal(); }

// A new worker with its events and a running thread; null when it cannot be
// made (nothing then waits on its ready event, which nothing would signal).
PoolWorker* NewWorker(ThreadPool* pool) {
  PoolWorker* worker = new (std::nothrow) PoolWorker{};
  if (!worker) return nullptr;
  worker->priority = kPriorityNormal;
  worker->affinity = AffinitySetting{-1, 0};  // nothing captured: never applied
  worker->affinityMask = 0;
  Lock::EventCreate(&worker->wake);
  Lock::EventCreate(&worker->ready);
  if (!PoolWorker::Start(worker, pool, pool->affinity)) {
    Lock::EventClose(&worker->wake);
    Lock::EventClose(&worker->ready);
    delete worker;
    return nullptr;
  }
  return worker;
}

// Tells the processor that this thread is spinning (fewer pipeline flushes,
// and the sibling hyper-thread gets the core).
inline void PauseProcessor() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// Watches for a job that a Run may hand the worker soon, for at most the
// given time, without a system call. A job seen here was stored before its
// wake signal: the wait that follows finds the signal set (or set a moment
// later) and does not sleep.
void WatchForJob(PoolWorker* worker, int32_t microseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::microseconds(microseconds);
  for (;;) {
    for (int32_t i = 0; i < 64; ++i) {
      if (worker->job.load(std::memory_order_acquire)) return;
      PauseProcessor();
    }
    if (Clock::now() >= end) return;
  }
}

}  // namespace

// ---- PoolWorker ---------------------------------------------------------------------

bool PoolWorker::Start(PoolWorker* worker, ThreadPool* pool, const AffinitySetting& affinity) {
  worker->pool = pool;
  ThreadRecord* record = nullptr;
  if (!Create(Main, worker, &record, kWorkerName, 0, 0)) return false;
  // The thread only signals ready and waits for wake until a Run hands it a
  // job, so these fields are in place before it reads them.
  record->owner = worker;
  worker->thread = record;
  // Only a setting that was applied (and so recorded) is restored after each
  // job; a record's untouched setting would pin the worker to processor 0.
  if (affinity.IsValid() && SetAffinity(record, affinity)) (void)CaptureAffinity(worker);
  (void)CapturePriority(worker);
  return true;
}

void PoolWorker::Stop(PoolWorker* worker) {
  Lock::EventSignal(&worker->wake);
  Lock::EventWaitForever(&worker->ready);  // a busy worker finishes its job first
  if (worker->thread) {
    // The first wake may have met the end of a job; this one finds the
    // worker waiting without a function.
    Lock::EventSignal(&worker->wake);
    Join(worker->thread);
    Release(worker->thread);
    worker->thread = nullptr;
  }
  Lock::EventClose(&worker->wake);
  Lock::EventClose(&worker->ready);
}

int32_t PoolWorker::Main(void* argument) {
  PoolWorker* worker = static_cast<PoolWorker*>(argument);
  ThreadPool* pool = worker->pool;
  Lock::EventSignal(&worker->ready);
  Lock::EventWaitForever(&worker->wake);
  while (worker->function) {
    ThreadRecord* job = worker->job.load(std::memory_order_acquire);
    job->state.store(kStateRunning, std::memory_order_release);
    job->result = worker->function(worker->argument);
    // Undo whatever the job changed on this thread.
    if (worker->changed.exchange(false, std::memory_order_acq_rel)) {
      (void)ApplyPriority(worker);
      (void)ApplyAffinity(worker);
    }
    job->state.store(kStateFinished, std::memory_order_release);
    worker->job.store(nullptr, std::memory_order_release);
    worker->function = nullptr;
    worker->argument = nullptr;
    Release(job);
    {
      Lock::ScopedMutex hold(&pool->mutex);
      // Room was reserved when the worker joined the pool. A pool that is
      // shutting down hands out no workers, so it needs none back.
      if (pool->running) pool->idle.push_back(worker);
    }
    Lock::EventSignal(&worker->ready);
    const int32_t watch = pool->idleCallback ? pool->idleCallback(pool->idleArgument) : 0;
    if (watch > 0) WatchForJob(worker, watch);
    // Sleeps until a Run hands it a job; a wake signalled before this wait
    // (a Run that took the worker right after it became ready) stays set on
    // the auto-reset event, so the wait returns at once and loses nothing.
    Lock::EventWaitForever(&worker->wake);
  }
  Lock::EventSignal(&worker->ready);
  return 0;
}

bool PoolWorker::ApplyPriority(PoolWorker* worker) {
  if (!worker || !worker->thread || worker->priority < kPriorityIdle || worker->priority > kPriorityTimeCritical)
    return false;
  // Not through SetPriority, which would mark the thread changed again.
  return System_Thread::SetPlatformPriority(worker->thread, worker->priority);
}

bool PoolWorker::ApplyAffinity(PoolWorker* worker) {
  // Runs after every job: the mask from the capture spares the processor
  // count's lookup (a system query on Win32) that SetAffinity's check makes.
  if (!worker || !worker->thread || worker->affinityMask == 0) return false;
  if (!System_Thread::SetPlatformAffinity(worker->thread, worker->affinityMask)) return false;
  worker->thread->affinity = worker->affinity;
  return true;
}

bool PoolWorker::CapturePriority(PoolWorker* worker) {
  if (!worker || !worker->thread) return false;
  int32_t level = worker->priority;
  GetPriority(worker->thread, &level);
  worker->priority = level;
  return true;
}

bool PoolWorker::CaptureAffinity(PoolWorker* worker) {
  if (!worker || !worker->thread) return false;
  AffinitySetting setting;
  if (!GetAffinity(worker->thread, &setting)) return false;
  worker->affinity = setting;
  worker->affinityMask = setting.ToMask();
  return true;
}

ThreadRecord* PoolWorker::GetThread(const PoolWorker* worker) {
  return worker ? worker->thread : nullptr;
}

ThreadRecord* PoolWorker::GetJob(const PoolWorker* worker) {
  return worker ? worker->job.load(std::memory_order_acquire) : nullptr;
}

// ---- ThreadPool ---------------------------------------------------------------------

ThreadPool::~ThreadPool() {
  if (initialized) Lock::DestroyMutex(&mutex);
}

ThreadPool* ThreadPool::Init(ThreadPool* pool, int32_t initialCount, int32_t maximumCount,
                             const AffinitySetting& affinity) {
  Initialize();
  if (!pool->initialized) Lock::InitMutex(&pool->mutex);
  pool->initialized = true;
  Lock::ScopedMutex hold(&pool->mutex);
  pool->idle.clear();
  pool->all.clear();
  pool->affinity = affinity;
  if (maximumCount < 0) maximumCount = 0;
  if (initialCount < 0) initialCount = 0;
  if (maximumCount > 0 && initialCount > maximumCount) initialCount = maximumCount;
  pool->initialCount = initialCount;
  pool->maximumCount = maximumCount;
  pool->running = true;
  for (int32_t i = 0; i < initialCount; ++i) {
    try {
      pool->all.reserve(pool->all.size() + 1);
      pool->idle.reserve(pool->all.size() + 1);
    } catch (const std::bad_alloc&) {
      break;  // the pool runs with the workers it has
    }
    PoolWorker* worker = NewWorker(pool);
    if (!worker) continue;
    pool->all.push_back(worker);
    pool->idle.push_back(worker);
  }
  return pool;
}

bool ThreadPool::Create(int32_t initialCount, ThreadPool** pool, int32_t maximumCount,
                        const AffinitySetting& affinity) {
  *pool = new (std::nothrow) ThreadPool;
  if (!*pool) return false;
  Init(*pool, initialCount, maximumCount, affinity);
  return true;
}

void ThreadPool::Shutdown(ThreadPool* pool) {
  if (!pool || !pool->initialized) return;
  WorkerList workers;
  {
    Lock::ScopedMutex hold(&pool->mutex);
    pool->idle.clear();
    pool->initialCount = 0;
    pool->running = false;  // from now on AcquireWorker gives null
  }
  // A worker acquired before that may not have its job yet; a hand-off ends
  // quickly (the worker is ready or just starting).
  while (pool->handoffs.load(std::memory_order_acquire) != 0) Sleep(1);
  {
    Lock::ScopedMutex hold(&pool->mutex);
    workers.swap(pool->all);
  }
  for (PoolWorker* worker : workers) {
    PoolWorker::Stop(worker);
    delete worker;
  }
  workers.clear();
  workers.shrink_to_fit();
  Lock::ScopedMutex hold(&pool->mutex);
  pool->all.clear();
  pool->all.shrink_to_fit();
  pool->idle.shrink_to_fit();
}

bool ThreadPool::Destroy(ThreadPool* pool) {
  if (!pool) return true;
  Shutdown(pool);
  delete pool;
  return true;
}

bool ThreadPool::CreateGlobal() {
  Initialize();
  Lock::CallOnce(InitGlobalLock, &g_globalLockOnce, 0);
  Lock::ScopedMutex hold(&g_globalLock);
  if (g_globalPool.load(std::memory_order_acquire)) return true;
  ThreadPool* pool = nullptr;
  if (!Create(1, &pool, 0, AffinitySetting{1, 0})) return false;
  g_globalPool.store(pool, std::memory_order_release);
  System_Thread::g_globalPoolShutdown = ShutdownGlobalPool;
  return true;
}

bool ThreadPool::DestroyGlobal() {
  Lock::CallOnce(InitGlobalLock, &g_globalLockOnce, 0);
  ThreadPool* pool;
  {
    Lock::ScopedMutex hold(&g_globalLock);
    pool = g_globalPool.exchange(nullptr, std::memory_order_acq_rel);
    if (System_Thread::g_globalPoolShutdown == ShutdownGlobalPool)
      System_Thread::g_globalPoolShutdown = nullptr;
  }
  if (!pool) return false;
  // Outside the lock: a running job may still reach for the global pool.
  return Destroy(pool);
}

PoolWorker* ThreadPool::AcquireWorker(ThreadPool* pool) {
  Lock::ScopedMutex hold(&pool->mutex);
  if (!pool->running) return nullptr;
  if (!pool->idle.empty()) {
    PoolWorker* worker = pool->idle.back();
    pool->idle.pop_back();
    if (worker) return worker;
  }
  if (pool->maximumCount != 0 && static_cast<int64_t>(pool->all.size()) >= pool->maximumCount)
    return nullptr;
  try {
    // Room for the new worker in both lists, so that a worker going idle
    // never allocates.
    pool->all.reserve(pool->all.size() + 1);
    pool->idle.reserve(pool->all.size() + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  PoolWorker* worker = NewWorker(pool);
  if (worker) pool->all.push_back(worker);
  return worker;
}

bool ThreadPool::Run(ThreadPool* pool, ThreadFunction function, void* argument,
                     ThreadRecord** job) {
  Handoff handoff;
  if (!Hand(pool, function, argument, job, &handoff)) return false;
  Wake(&handoff);
  return true;
}

bool ThreadPool::Hand(ThreadPool* pool, ThreadFunction function, void* argument, ThreadRecord** job,
                      Handoff* handoff) {
  *job = nullptr;
  handoff->pool = nullptr;
  handoff->worker = nullptr;
  if (!pool) {
    pool = g_globalPool.load(std::memory_order_acquire);
    if (!pool) {
      if (!CreateGlobal()) return false;
      pool = g_globalPool.load(std::memory_order_acquire);
      if (!pool) return false;
    }
  }
  if (!pool->initialized || !function) return false;
  PoolWorker* worker;
  {
    Lock::ScopedMutex hold(&pool->mutex);
    worker = AcquireWorker(pool);
    if (!worker) return false;
    pool->handoffs.fetch_add(1, std::memory_order_relaxed);
  }
  Lock::EventWaitForever(&worker->ready);
  ThreadRecord* record = System_Thread::NewJobRecord(function, argument);
  if (!record) {
    // Back on the stack, with the ready signal this call took.
    {
      Lock::ScopedMutex hold(&pool->mutex);
      if (pool->running) pool->idle.push_back(worker);
    }
    Lock::EventSignal(&worker->ready);
    pool->handoffs.fetch_sub(1, std::memory_order_release);
    return false;
  }
  record->state.store(kStateRunning, std::memory_order_release);
  record->owner = worker;
  worker->function = function;
  worker->argument = argument;
  // A watching worker starts on this store; a sleeping one waits for Wake.
  worker->job.store(record, std::memory_order_release);
  *job = record;
  handoff->pool = pool;
  handoff->worker = worker;
  return true;
}

void ThreadPool::Wake(Handoff* handoff) {
  if (!handoff->worker) return;
  Lock::EventSignal(&handoff->worker->wake);
  handoff->pool->handoffs.fetch_sub(1, std::memory_order_release);
  handoff->pool = nullptr;
  handoff->worker = nullptr;
}

bool ThreadPool::RunDetached(ThreadPool* pool, ThreadFunction function, void* argument) {
  ThreadRecord* job = nullptr;
  if (!Run(pool, function, argument, &job)) return false;
  Release(job);
  return true;
}

void ThreadPool::SetIdleCallback(ThreadPool* pool, IdleCallback callback, void* argument) {
  Lock::ScopedMutex hold(&pool->mutex);
  pool->idleCallback = callback;
  pool->idleArgument = argument;
}

bool RunOnGlobalPool(ThreadFunction function, void* argument) {
  return ThreadPool::RunDetached(nullptr, function, argument);
}

}  // namespace Thread
}  // namespace Tessaril
