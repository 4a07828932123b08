// Worker pools: the pending and finished queues of one kind of job, the
// hand-off of a job to a thread of the pool's private thread pool, and
// cancellation.
//
// Everything that enqueues, dispatches, pops and pumps holds the
// controller's mutex: the owner, and a thread that forwards its job's output
// or takes its pool's next job (WorkerHandOff). Otherwise the threads touch
// nothing but their task record, their job and the finished queue (which has
// its own mutex), and a job is no longer touched by its thread once it is in
// the finished queue.
//
// Cost per job: a free thread watches briefly for its next job while one
// may be on its way, and otherwise sleeps until it is handed one; the
// owner is only woken when it waits (see ActivitySignal) and has something to
// do that cannot wait (see IdleWatch); the queue lengths are kept in
// counters, so an Update reads them without locking; task records are reused.
#include <new>

#include "Jobs/JobsInternal.h"
#include "Tessaril/Jobs.h"
#include "Tessaril/ThreadPool.h"

namespace Tessaril {
namespace Jobs {

using System_Jobs::ActivitySignal;
using System_Jobs::IdleWatch;
using System_Jobs::Task;
using System_Jobs::TaskSlot;
using System_Jobs::WorkerHandOff;

namespace {

// How long a free thread watches for its next job before it sleeps. While
// jobs of its pool wait for a thread, the owner is about to hand it one,
// though it may have to wake up first; while other jobs run, the owner's
// next pass may bring one (a pool's most recently freed thread is handed
// out first, so in a busy pipeline the same thread takes job after job and
// the others sleep). A job that finds its thread asleep costs a wake-up by
// the system on both sides, the owner's included. With nothing pending and
// nothing running no job is on its way, and the thread sleeps at once.
constexpr int32_t kWatchWhilePendingMicroseconds = 50;
constexpr int32_t kWatchWhileRunningMicroseconds = 20;

// The thread pool's idle callback: a thread of this pool is free again, and
// the job it ran is in the finished queue. Wake the owner when it has
// something to do that cannot wait (see IdleWatch), and tell the thread how
// long to watch for its next job.
int32_t OnWorkerIdle(void* argument) {
  IdleWatch* watch = static_cast<IdleWatch*>(argument);
  ActivitySignal* signal = watch->signal.load(std::memory_order_acquire);
  if (!signal) return 0;
  // The thread takes its pool's next job itself: through the owner, every
  // job of a one-thread pool would wait for the owner's next pass.
  if (watch->pendingCount.load(std::memory_order_seq_cst) > 0)
    if (JobController* controller = watch->controller.load(std::memory_order_acquire))
      WorkerHandOff::TakeNext(controller, watch->pool);
  // The thread is back on the idle stack: a job enqueued before this load is
  // seen here, one enqueued after it finds the thread.
  const bool pending = watch->pendingCount.load(std::memory_order_seq_cst) > 0;
  const bool othersRun = signal->running.load(std::memory_order_seq_cst) > 0;
  if (pending || watch->undelivered.load(std::memory_order_seq_cst) > 0 || !othersRun)
    signal->Raise();
  if (pending) return kWatchWhilePendingMicroseconds;
  return othersRun ? kWatchWhileRunningMicroseconds : 0;
}

}  // namespace

WorkerPool::WorkerPool(int32_t threadCount)
    : private_(new Private), threadCount_(threadCount < 1 ? 1 : threadCount) {
  // (A pool of 0 threads would have no limit and never run anything here.)
  private_->watch.pool = this;
  private_->slots = new (std::nothrow) TaskSlot[threadCount_ + 1];
  if (private_->slots) private_->slotCount = threadCount_ + 1;
  if (!Thread::ThreadPool::Create(threadCount_, &private_->threadPool, threadCount_,
                                  Thread::AffinitySetting{1, 0}))
    return;
  Thread::ThreadPool::SetIdleCallback(private_->threadPool, OnWorkerIdle, &private_->watch);
}

WorkerPool::~WorkerPool() {
  Thread::ThreadPool::Destroy(private_->threadPool);  // no task is in use after this
  Job* job;
  while (private_->finished.TryPop(job)) job->Release();
  delete[] private_->slots;
  delete private_;  // the pending queue releases its jobs
}

bool WorkerPool::RunTask(Thread::ThreadFunction function, void* argument) {
  if (!private_->threadPool) return false;
  // A job's task on the pool's own threads forwards its output itself; one
  // that an override runs elsewhere leaves that to the owner.
  Task* task = function == RunJobTask ? static_cast<Task*>(argument) : nullptr;
  if (task) task->handsOn = true;
  Thread::ThreadRecord* record = nullptr;
  if (!System_Jobs::DeferredWakes::Run(private_->threadPool, function, argument, &record)) {
    if (task) task->handsOn = false;
    return false;
  }
  Thread::Release(record);
  return true;
}

void WorkerPool::Enqueue(const RefPtr<Job>& job) {
  if (!job) return;
  if (!job->IsCancelled()) {
    private_->pending.Push(job);
    private_->watch.pendingCount.fetch_add(1, std::memory_order_seq_cst);
    return;
  }
  (void)job->Execute();  // cancelled: fails without running
  job->AddRef();
  private_->dispatched.fetch_add(1, std::memory_order_relaxed);
  if (job->GetTarget()) private_->watch.undelivered.fetch_add(1, std::memory_order_seq_cst);
  private_->finished.Push(job.Get());
  private_->finishedCount.fetch_add(1, std::memory_order_release);
  if (ActivitySignal* signal = private_->watch.signal.load(std::memory_order_acquire)) signal->Note();
}

bool WorkerPool::Dispatch(const RefPtr<Job>& job) {
  if (!job || private_->stopping.load(std::memory_order_relaxed)) return false;
  // A free slot, else a new record; threads give slots back when done.
  Task* task = nullptr;
  for (int32_t i = 0; i < private_->slotCount && !task; ++i) {
    TaskSlot& slot = private_->slots[i];
    bool free = false;
    if (slot.inUse.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      task = &slot.task;
      task->inUse = &slot.inUse;
    }
  }
  if (!task) {
    task = new (std::nothrow) Task;
    if (!task) return false;
    task->inUse = nullptr;
  }
  ActivitySignal* signal = private_->watch.signal.load(std::memory_order_acquire);
  task->job = job.Get();
  task->finished = &private_->finished;
  task->finishedCount = &private_->finishedCount;
  task->watch = &private_->watch;
  task->signal = signal;
  task->onThread = !job->IsRunInline();
  task->handsOn = false;
  job->AddRef();
  // Counted before the thread can finish it, so that the counts never go
  // below 0.
  private_->dispatched.fetch_add(1, std::memory_order_relaxed);
  if (!task->onThread) {
    System_Jobs::DeferredWakes* batch = System_Jobs::DeferredWakes::Suspend();
    RunJobTask(task);
    System_Jobs::DeferredWakes::Restore(batch);
    return true;
  }
  if (signal) signal->running.fetch_add(1, std::memory_order_seq_cst);
  if (RunTask(RunJobTask, task)) return true;
  if (signal) signal->running.fetch_sub(1, std::memory_order_seq_cst);
  private_->dispatched.fetch_sub(1, std::memory_order_relaxed);
  job->Release();
  if (task->inUse)
    task->inUse->store(false, std::memory_order_release);
  else
    delete task;
  return false;
}

int32_t WorkerPool::RunJobTask(void* argument) {
  Task* task = static_cast<Task*>(argument);
  do {
    (void)task->job->Execute();
    if (task->handsOn && task->job->GetTarget())
      if (JobController* controller = task->watch->controller.load(std::memory_order_acquire))
        (void)WorkerHandOff::Forward(controller, task->job);
    const bool hasTarget = task->job->GetTarget() != nullptr;
    if (hasTarget) task->watch->undelivered.fetch_add(1, std::memory_order_seq_cst);
    // From here on the job belongs to the owner.
    task->finished->Push(task->job);
    task->finishedCount->fetch_add(1, std::memory_order_release);
    // No wake-up here: on a thread the idle callback follows, when the thread
    // can take the next job; inline, the owner is the caller and collects the
    // job on its next pass. A job on a thread without target that is not the
    // last one running can wait for the owner's next pass: it does not even
    // end the owner's next wait, which would cost a pass for nothing.
    if (task->signal) {
      const bool last =
          task->onThread && task->signal->running.fetch_sub(1, std::memory_order_seq_cst) == 1;
      if (!task->onThread || hasTarget || last) task->signal->Note();
    }
  } while (task->handsOn && WorkerHandOff::TakeNextInTask(task));
  Thread::YieldTimeSlice();
  if (task->inUse)
    task->inUse->store(false, std::memory_order_release);
  else
    delete task;
  return 0;
}

bool WorkerPool::PopFinished(Job** job) {
  *job = nullptr;
  if (private_->finishedCount.load(std::memory_order_acquire) == 0) return false;
  Job* finished = nullptr;
  if (!private_->finished.TryPop(finished)) return false;
  private_->finishedCount.fetch_sub(1, std::memory_order_relaxed);
  private_->dispatched.fetch_sub(1, std::memory_order_relaxed);
  if (finished->GetTarget()) private_->watch.undelivered.fetch_sub(1, std::memory_order_seq_cst);
  if (private_->stopping.load(std::memory_order_relaxed))
    finished->Release();
  else
    *job = finished;
  return true;
}

bool WorkerPool::Pump() {
  Job* dropped;
  if (private_->stopping.load(std::memory_order_relaxed))
    while (PopFinished(&dropped)) {
    }
  (void)WorkerHandOff::DispatchWaiting(this, false);
  return private_->dispatched.load(std::memory_order_relaxed) != 0 ||
         private_->watch.pendingCount.load(std::memory_order_relaxed) != 0 ||
         private_->finishedCount.load(std::memory_order_relaxed) != 0;
}

void WorkerPool::Cancel() {
  while (private_->pending.Pop()) private_->watch.pendingCount.fetch_sub(1, std::memory_order_relaxed);
  private_->stopping.store(true, std::memory_order_relaxed);
  Job* dropped;
  while (PopFinished(&dropped)) {
  }
}

void WorkerPool::Resume() { private_->stopping.store(false, std::memory_order_relaxed); }

bool WorkerPool::IsStopping() const { return private_->stopping.load(std::memory_order_relaxed); }

int32_t WorkerPool::GetPendingCount() const {
  return private_->watch.pendingCount.load(std::memory_order_acquire);
}

int32_t WorkerPool::GetRunningCount() const {
  return private_->dispatched.load(std::memory_order_relaxed) -
         private_->finishedCount.load(std::memory_order_acquire);
}

}  // namespace Jobs
}  // namespace Tessaril

namespace System_Jobs {

namespace {

thread_local DeferredWakes* t_batch = nullptr;  // the thread's outermost batch

}  // namespace

DeferredWakes::DeferredWakes() : outermost_(t_batch == nullptr) {
  if (outermost_) t_batch = this;
}

DeferredWakes::~DeferredWakes() {
  if (!outermost_) return;
  WakeAll();
  if (t_batch == this) t_batch = nullptr;
}

void DeferredWakes::WakeAll() {
  for (int32_t i = 0; i < handoffCount_; ++i) Tessaril::Thread::ThreadPool::Wake(&handoffs_[i]);
  for (int32_t i = 0; i < signalCount_; ++i) signals_[i]->Raise();
  handoffCount_ = 0;
  signalCount_ = 0;
}

void DeferredWakes::Flush() {
  if (DeferredWakes* batch = t_batch) batch->WakeAll();
}

DeferredWakes* DeferredWakes::Suspend() {
  Flush();
  DeferredWakes* batch = t_batch;
  t_batch = nullptr;
  return batch;
}

void DeferredWakes::Restore(DeferredWakes* batch) { t_batch = batch; }

bool DeferredWakes::Run(Tessaril::Thread::ThreadPool* pool, Tessaril::Thread::ThreadFunction function,
                        void* argument, Tessaril::Thread::ThreadRecord** job) {
  DeferredWakes* batch = t_batch;
  if (!batch || batch->handoffCount_ == kCapacity)
    return Tessaril::Thread::ThreadPool::Run(pool, function, argument, job);
  if (!Tessaril::Thread::ThreadPool::Hand(pool, function, argument, job, &batch->handoffs_[batch->handoffCount_]))
    return false;
  ++batch->handoffCount_;
  return true;
}

void DeferredWakes::Raise(ActivitySignal* signal) {
  DeferredWakes* batch = t_batch;
  if (batch) {
    for (int32_t i = 0; i < batch->signalCount_; ++i)
      if (batch->signals_[i] == signal) return;
    if (batch->signalCount_ < static_cast<int32_t>(sizeof batch->signals_ / sizeof batch->signals_[0])) {
      batch->signals_[batch->signalCount_++] = signal;
      return;
    }
  }
  signal->Raise();
}

bool WorkerHandOff::TakeNextInTask(Task* task) {
  Tessaril::Jobs::WorkerPool::Private* waiting = task->watch->pool->private_;
  if (waiting->watch.pendingCount.load(std::memory_order_acquire) == 0) return false;
  Tessaril::Jobs::JobController* controller = task->watch->controller.load(std::memory_order_acquire);
  if (!controller) return false;
  RefPtr<Job> next = TakeWaiting(controller, task->watch->pool);
  if (!next) return false;
  task->job = next.Get();  // the reference TakeWaiting added is the task's
  return true;
}

bool WorkerHandOff::DispatchWaiting(Tessaril::Jobs::WorkerPool* pool, bool leaveInline) {
  Tessaril::Jobs::WorkerPool::Private* waiting = pool->private_;
  for (int32_t attempt = 0; attempt < pool->threadCount_; ++attempt) {
    if (waiting->watch.pendingCount.load(std::memory_order_acquire) == 0) break;
    // Every consumer of the queue holds the controller's mutex, so its first
    // element stays put.
    RefPtr<Job> job = waiting->pending.Front();
    if (leaveInline && job->IsRunInline()) return true;
    // A job no thread took stays first. The next attempt would offer the
    // same job to the same busy threads; a thread that becomes free (or the
    // next Update) tries it again.
    if (!pool->Dispatch(job)) break;
    (void)waiting->pending.Pop();
    waiting->watch.pendingCount.fetch_sub(1, std::memory_order_relaxed);
  }
  return false;
}

}  // namespace System_Jobs
