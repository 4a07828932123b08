// A thread pool's worker. The thread module reads it too: Join waits on a pool
// job through its worker's ready event, GetCurrent substitutes the worker's
// current job, and SetValue treats a worker between jobs like a thread the
// module did not start. The thread pool (ThreadPool.cpp) owns this type and
// its operations; the fields are in the pool's order.
//
// Hand-off: the worker signals ready when it is idle and waits for wake; the
// pool's Run waits for ready before it writes job, function and argument, and
// the worker reads them only after wake. Woken without a function, the worker
// signals ready once more and ends.
#pragma once

#include <atomic>

#include "Tessaril/Lock.h"
#include "Tessaril/Thread.h"

namespace Tessaril {
namespace Thread {

struct ThreadPool;

struct PoolWorker {
  ThreadRecord* thread;             // runs the worker; ours is the reference its creation gave
  ThreadPool* pool;                 // owner
  Lock::Event wake;                 // a job is waiting for this worker, or it is to stop
  Lock::Event ready;                // the worker is idle again
  std::atomic<ThreadRecord*> job;   // the running job's record; null while idle
  ThreadFunction function;          // the running job's function
  void* argument;                   // and its argument
  int32_t priority;                 // the level the thread had at start: a job may change it, the worker restores it
  AffinitySetting affinity;         // the same for the affinity setting
  uint64_t affinityMask;            // the processor mask that setting gives; 0 when none was captured
  std::atomic<bool> changed;        // SetPriority or SetAffinity reached the thread since the worker last
                                    // restored both: only then are they put back after a job (each is a
                                    // system call, under Wine a round trip to its server)

  /// Starts the worker's thread (events already created) and captures its
  /// priority and affinity. False when the thread cannot be created.
  static bool Start(PoolWorker* worker, ThreadPool* pool, const AffinitySetting& affinity);
  /// Ends the worker after its running job, joins and releases its thread
  /// and closes both events. Only for a worker whose thread started.
  static void Stop(PoolWorker* worker);
  /// The worker's thread.
  static int32_t Main(void* worker);

  /// Put back what was captured at start, after a job that may have changed
  /// it; false without a thread (or with an invalid captured setting).
  static bool ApplyPriority(PoolWorker* worker);
  static bool ApplyAffinity(PoolWorker* worker);
  /// Capture the thread's current level or setting; false when the worker
  /// has no thread (or the thread's setting is invalid).
  static bool CapturePriority(PoolWorker* worker);
  static bool CaptureAffinity(PoolWorker* worker);

  /// Null for a null worker.
  static ThreadRecord* GetThread(const PoolWorker* worker);
  static ThreadRecord* GetJob(const PoolWorker* worker);
};

}  // namespace Thread
}  // namespace Tessaril
