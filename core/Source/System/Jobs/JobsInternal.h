// Inside the jobs framework: the private part of a worker pool (which its
// controller also reaches), the task record of a dispatched job, and the
// activity signal a controller's owner waits on.
#pragma once

#include <atomic>
#include <cstdint>

#include "Tessaril/Jobs.h"
#include "Tessaril/Lock.h"
#include "Tessaril/ThreadPool.h"
#include "Tessaril/ThreadSafeQueue.h"

namespace System_Jobs {

using Tessaril::Jobs::Job;
using Tessaril::Jobs::RefPtr;

/// What a controller's owner waits on between two Updates. Everything that
/// gives the owner work raises the count; only a raise that finds the owner
/// waiting signals the event, so a busy owner costs the workers one atomic
/// operation per job and a waiting owner is woken once per batch.
struct ActivitySignal {
  std::atomic<uint32_t> count{0};    // raised for finished jobs the owner must see, freed threads and outside submissions
  std::atomic<bool> waiting{false};  // set by the owner from just before it checks the count until it has woken
  Tessaril::Lock::Event event;       // auto-reset; signalled for a waiting owner
  std::atomic<int32_t> running{0};   // jobs handed to the pools' threads and not yet in a finished queue

  ActivitySignal() { Tessaril::Lock::EventCreate(&event); }
  ~ActivitySignal() { Tessaril::Lock::EventClose(&event); }
  ActivitySignal(const ActivitySignal&) = delete;
  ActivitySignal& operator=(const ActivitySignal&) = delete;

  /// Raises the count without waking anyone (for the owner's own thread, or
  /// when a wake-up follows anyway).
  void Note() { count.fetch_add(1, std::memory_order_seq_cst); }
  /// Raises the count and wakes a waiting owner.
  void Raise() {
    Note();
    // Pairs with Wait: either this load sees the owner's flag, or the owner's
    // load sees the new count.
    if (waiting.load(std::memory_order_seq_cst) &&
        waiting.exchange(false, std::memory_order_seq_cst))
      Tessaril::Lock::EventSignal(&event);
  }
  /// Waits until the count differs from `seen` or the time-out passes; true
  /// when it differs or the event was signalled.
  bool Wait(uint32_t seen, uint32_t milliseconds) {
    waiting.store(true, std::memory_order_seq_cst);
    if (count.load(std::memory_order_seq_cst) != seen) {
      waiting.store(false, std::memory_order_relaxed);
      return true;
    }
    const bool signalled = Tessaril::Lock::EventWait(&event, milliseconds) != nullptr;
    waiting.store(false, std::memory_order_seq_cst);
    // A raise that came after a time-out may leave the event set; the next
    // wait then returns at once, which costs one extra Update.
    return signalled || count.load(std::memory_order_seq_cst) != seen;
  }
};

/// The wake-ups a thread decides on while it holds the controller's mutex,
/// made once it has let go of it: a wake-up of a sleeping thread is a system
/// call, and every other thread that hands work on waits for the mutex
/// meanwhile. The outermost batch on a thread collects them (create it before
/// the mutex is taken, so that it ends after the mutex is released); inner
/// ones, and calls with no batch, leave them to it or make them at once.
class DeferredWakes {
 public:
  DeferredWakes();
  /// The outermost batch wakes the workers it collected, in order, then
  /// raises the signals.
  ~DeferredWakes();
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;

  /// ThreadPool::Run for a batch: hands the job over now and wakes the
  /// worker when the batch ends; a plain Run without a batch or when it is
  /// full.
  static bool Run(Tessaril::Thread::ThreadPool* pool, Tessaril::Thread::ThreadFunction function,
                  void* argument, Tessaril::Thread::ThreadRecord** job);
  /// signal->Raise() when the batch ends, or now without a batch.
  static void Raise(ActivitySignal* signal);
  /// Makes the current batch's wake-ups now.
  static void Flush();
  /// Around an inline job, which may wait for what a woken thread does, or
  /// pump a controller itself: Suspend flushes the current batch and leaves
  /// the thread without one (so that what the job decides is made in its
  /// own time) and returns it; Restore makes it current again.
  static DeferredWakes* Suspend();
  static void Restore(DeferredWakes* batch);

 private:
  void WakeAll();  // this batch's wake-ups, in order, then its signals

  static constexpr int32_t kCapacity = 32;  // an Update dispatches one job per thread of each pool at most
  bool outermost_;                          // this batch collects; an inner one leaves everything to it
  int32_t handoffCount_ = 0;
  Tessaril::Thread::ThreadPool::Handoff handoffs_[kCapacity];
  int32_t signalCount_ = 0;
  ActivitySignal* signals_[4];  // one controller's signal, seldom more
};

/// What a pool's thread looks at when it has become free, to decide whether
/// the owner must be woken: only when a finished job has a target to deliver,
/// jobs of the pool wait for the thread, or no job is running any more. A
/// job without target that ends while others run is collected on the owner's
/// next pass.
struct IdleWatch {
  std::atomic<ActivitySignal*> signal{nullptr};  // the controller's, set when the pool is added
  std::atomic<Tessaril::Jobs::JobController*> controller{nullptr};  // set with the signal
  Tessaril::Jobs::WorkerPool* pool = nullptr;    // the pool this watch belongs to
  std::atomic<int32_t> pendingCount{0};          // the pending queue's length
  std::atomic<int32_t> undelivered{0};           // finished jobs with a target, not yet collected
};

/// A dispatched job on its way to a thread (or run inline), given back by
/// RunJobTask.
struct Task {
  Job* job;                                           // carries one reference, handed to the finished queue
  Tessaril::Util::ThreadSafeQueue<Job*>* finished;    // the pool's finished queue
  std::atomic<int32_t>* finishedCount;                // raised after each push to it
  IdleWatch* watch;                                   // the pool's
  ActivitySignal* signal;                             // the controller's, or null
  bool onThread;                                      // counted in the signal's running jobs (not inline)
  bool handsOn;                                       // on a thread of the pool's own thread pool: forwards its output
  std::atomic<bool>* inUse;                           // the flag of the pool's slot it lives in; null when allocated
};

struct Task;

/// What a pool's thread does in the owner's place, under the controller's
/// mutex (Forward and TakeNext are defined with the controller).
struct WorkerHandOff {
  /// After `job` ran on a thread of a pool: hands its output to its target
  /// (which it then no longer has) and submits the target when it has become
  /// ready, dispatching it to a free thread of its pool. False, with nothing
  /// done, while the pools are stopping or the controller is closing: the
  /// owner's next pass delivers or drops the job then.
  static bool Forward(Tessaril::Jobs::JobController* controller, Job* job);
  /// The job of `task` has run and gone to the finished queue: takes the
  /// pool's next waiting job into the same task, so that the thread goes on
  /// without a hand-off through the thread pool. False when none is waiting,
  /// the next one is inline (the owner is woken for it), or the pool is
  /// stopping.
  static bool TakeNextInTask(Task* task);
  /// Under the controller's mutex: takes the first waiting job of `pool` off
  /// its queue and counts it as dispatched and running, with a reference for
  /// the task that runs it; null as for TakeNextInTask.
  static RefPtr<Job> TakeWaiting(Tessaril::Jobs::JobController* controller, Tessaril::Jobs::WorkerPool* pool);
  /// A thread of `pool` has become free: dispatches the pool's waiting jobs.
  static void TakeNext(Tessaril::Jobs::JobController* controller, Tessaril::Jobs::WorkerPool* pool);
  /// Hands the pool's waiting jobs to its free threads in order, one per
  /// thread at most. With `leaveInline` an inline job first in the queue
  /// stops it (it runs on the owner's thread): true then.
  static bool DispatchWaiting(Tessaril::Jobs::WorkerPool* pool, bool leaveInline);
};

/// A reusable task record. A pool's thread holds one task at a time and
/// gives it back before it can take another, so threadCount + 1 slots (one
/// for an inline job) cover a pool; tasks beyond them are allocated.
struct TaskSlot {
  Task task;
  std::atomic<bool> inUse{false};  // taken by the owner in Dispatch, cleared by RunJobTask
};

}  // namespace System_Jobs

namespace Tessaril {
namespace Jobs {

struct WorkerPool::Private {
  std::atomic<int32_t> dispatched{0};   // jobs handed to threads (or marked finished) and not yet collected
  std::atomic<bool> stopping{false};    // set by Cancel, cleared by Resume: nothing is dispatched, finished jobs are dropped
  Thread::ThreadPool* threadPool = nullptr;     // private pool of threadCount workers; null when it could not be made
  Util::ThreadSafeQueue<RefPtr<Job>> pending;   // submitted jobs waiting for a thread
  Util::ThreadSafeQueue<Job*> finished;         // jobs that have run, each pointer with one reference
  System_Jobs::IdleWatch watch;         // the controller's signal and what the threads read when free
  // The queues' lengths without their mutexes (the pending one is in the
  // watch): raised after each push, lowered after each pop, so they never
  // count an element that is not there.
  std::atomic<int32_t> finishedCount{0};
  System_Jobs::TaskSlot* slots = nullptr;  // threadCount + 1 reusable task records; null when not allocated
  int32_t slotCount = 0;
};

}  // namespace Jobs
}  // namespace Tessaril
