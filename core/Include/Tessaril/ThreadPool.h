// The thread pool: functions run on reusable worker threads, each call with a
// ThreadRecord of its own (the job record), which the caller may join and
// which the job sees as its current thread.
//
// A pool never queues work: a call either gets an idle worker (or a new one,
// below the maximum) at once, or it fails and the caller decides what to do.
// Idle workers are reused last in, first out. Workers live until the pool
// shuts down.
//
// The process-wide global pool has no worker limit; it is created on first
// use and shut down with the thread module ("Tessaril::Thread").
//
// Platform-neutral: core/Source/System/Thread/ThreadPool.cpp, on the thread
// module and the lock primitives; PoolWorker is defined in
// core/Source/System/Thread/PoolWorker.h, which the thread module also reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Tessaril/Lock.h"
#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/Thread.h"

namespace Tessaril {
namespace Thread {

struct ThreadPool {
  /// Called by a worker each time it has become idle again (after it is back
  /// on the idle stack and has signalled ready), on the worker's thread.
  /// Returns how many microseconds the worker watches for its next job,
  /// without a system call, before it sleeps (0: it sleeps at once). A pool
  /// whose user hands out jobs in quick succession sets a short watch: a job
  /// that finds its worker asleep costs a wake-up by the system on both sides
  /// of the hand-off.
  typedef int32_t (*IdleCallback)(void* argument);

  using WorkerList = std::vector<PoolWorker*, Memory::AllocSTL<PoolWorker*>>;

  ThreadPool() = default;
  /// Destroys the mutex; shut the pool down first.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int32_t initialCount = 0;         // workers started by Init; 0 after Shutdown
  int32_t maximumCount = 0;         // 0 = no limit; otherwise the pool never holds more workers
  Lock::Mutex mutex;                // guards both lists, the counts and the running flag
  WorkerList idle;                  // idle workers, used as a stack (last in, first out)
  WorkerList all;                   // every worker ever started, in start order; the pool owns them
  AffinitySetting affinity{1, 0};   // applied to each new worker thread
  bool running = false;             // Init to Shutdown: workers are handed out (an initial count of 0 is allowed)
  bool initialized = false;         // the mutex exists (from Init to the pool's destruction)
  IdleCallback idleCallback = nullptr;  // see IdleCallback; set before the first Run
  void* idleArgument = nullptr;         // passed to it
  std::atomic<int32_t> handoffs{0};     // Runs between acquiring a worker and waking it; Shutdown waits for 0

  /// Sets the pool up and starts `initialCount` workers (fewer when threads
  /// cannot be created). A maximum of 0 means no limit. Returns the pool.
  static ThreadPool* Init(ThreadPool* pool, int32_t initialCount, int32_t maximumCount,
                          const AffinitySetting& affinity);
  /// Allocates and initialises a pool; false (and *pool null) when the
  /// allocation fails.
  [[nodiscard]] static bool Create(int32_t initialCount, ThreadPool** pool, int32_t maximumCount,
                                   const AffinitySetting& affinity);
  /// Stops handing out workers, then stops every worker, each after its
  /// running job has returned. A job must not shut its own pool down (it
  /// would wait for itself). Calling it again does nothing. The mutex stays
  /// until the pool is destroyed, so a Run that races or follows the
  /// shutdown fails cleanly.
  static void Shutdown(ThreadPool* pool);
  /// Shutdown, then frees a pool made by Create. A null pool is ignored.
  /// Always true.
  static bool Destroy(ThreadPool* pool);

  /// Creates the global pool (one worker up front, no limit, all processors)
  /// when it does not exist; serialised. True when it exists afterwards.
  static bool CreateGlobal();
  /// Shuts the global pool down and frees it; false when there was none.
  static bool DestroyGlobal();

  /// Hands function(argument) to an idle or new worker. A null pool means the
  /// global pool, created when needed. False (and *job null) when no worker
  /// is free and none may be added, or the pool is shut down: nothing runs.
  /// On success the caller owns one reference to *job (Release it); the
  /// job's result goes into the record.
  [[nodiscard]] static bool Run(ThreadPool* pool, ThreadFunction function, void* argument,
                                ThreadRecord** job);
  /// A job handed to a worker by Hand and not yet woken by Wake.
  struct Handoff {
    ThreadPool* pool = nullptr;
    PoolWorker* worker = nullptr;  // null when there is nothing to wake
  };
  /// Run in two halves, for a caller that holds a lock of its own: Hand
  /// gives the job to a worker (as Run, with the same results) without the
  /// wake-up, which may be a system call; Wake, called soon after without
  /// that lock, wakes the worker. A worker watching for its next job starts
  /// at Hand already. Until Wake the pool's Shutdown waits, so every
  /// successful Hand must be followed by its Wake. Wake on an empty handoff
  /// does nothing.
  [[nodiscard]] static bool Hand(ThreadPool* pool, ThreadFunction function, void* argument,
                                 ThreadRecord** job, Handoff* handoff);
  static void Wake(Handoff* handoff);
  /// Run, releasing the job record at once.
  [[nodiscard]] static bool RunDetached(ThreadPool* pool, ThreadFunction function, void* argument);
  /// An idle worker (the one that became idle last) or a new one below the
  /// maximum; null when none is available or the pool is shut down.
  static PoolWorker* AcquireWorker(ThreadPool* pool);

  /// Sets the idle callback. Call it before the pool runs its first job.
  static void SetIdleCallback(ThreadPool* pool, IdleCallback callback, void* argument);
};

/// ThreadPool::Run on the global pool, releasing the job record at once.
[[nodiscard]] bool RunOnGlobalPool(ThreadFunction function, void* argument);

}  // namespace Thread
}  // namespace Tessaril
