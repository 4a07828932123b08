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
  ThreadRecord* thread;             // the worker's own thread; the worker holds the creator's reference
  ThreadPool* pool;                 // owner
  Lock::Event wake;                 // signalled to hand the worker a job or to stop it
  Lock::Event ready;                // signalled by the worker when it is idle and waiting
  std::atomic<ThreadRecord*> job;   // record of the job being run; null when idle
  ThreadFunction function;          // the job's function
  void* argument;                   // and its argument
  int32_t priority;                 // the thread's level captured when the worker started
  AffinitySetting affinity;         // the thread's setting captured when the worker started
  uint64_t affinityMask;            // its processor mask, worked out at the capture; 0 when nothing was captured

  /// Starts the worker's thread (events already created) and captures its
  /// priority and affinity. False when the thread cannot be created.
  static bool Start(PoolWorker* worker, ThreadPool* pool, const AffinitySetting& affinity);
  /// Ends the worker after its running job, joins and releases its thread
  /// and closes both events. Only for a worker whose thread started.
  static void Stop(PoolWorker* worker);
  /// The worker's thread.
  static int32_t Main(void* worker);

  /// Set the worker's thread to its captured level or setting; false when
  /// the worker has no thread (or the captured setting is invalid).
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
