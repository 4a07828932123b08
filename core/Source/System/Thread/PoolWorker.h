// A thread pool's worker, as far as the thread module reads it: Join waits on
// a pool job through its worker's ready event, GetCurrent substitutes the
// worker's current job, and SetValue treats a worker between jobs like a
// thread the module did not start. The thread pool owns this type and its
// operations; the fields are in the pool's order.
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
};

}  // namespace Thread
}  // namespace Tessaril
