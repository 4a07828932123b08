// The job controller: worker pools, routing by job type, the collect ->
// deliver -> submit -> pump pass of Update, cancellation and the owner's
// wait for activity.
#include <map>
#include <new>
#include <vector>

#include "Jobs/JobsInternal.h"
#include "Tessaril/Jobs.h"
#include "Tessaril/Sys/Allocator_STL.h"

namespace Tessaril {
namespace Jobs {

namespace {

// CancelAndWait's pause between two passes while a job still runs; a thread
// that becomes free ends it early.
constexpr uint32_t kCancelPassMs = 10;

}  // namespace

struct JobController::Private {
  using RouteMap = std::map<uint32_t, int32_t, std::less<uint32_t>,
                            Memory::AllocSTL<std::pair<const uint32_t, int32_t>>>;

  std::vector<WorkerPool*, Memory::AllocSTL<WorkerPool*>> pools;  // owned, in order of addition
  RouteMap routes;                     // job type -> pool index
  Lock::Mutex mutex;                   // guards everything here; recursive
  System_Jobs::ActivitySignal signal;  // what the owner waits on
  std::atomic<uint32_t> seen{0};       // the signal's count when the last Update began
  int32_t updating = 0;                // Update depth: submissions inside it need no wake-up
  bool closing = false;                // set by the destructor: the threads hand nothing on
  bool dispatchOnSubmit = false;       // a submission from outside Update goes to a free thread at once

  // The pool a type leads to, null when that pool does not exist.
  WorkerPool* Route(uint32_t jobType) const {
    const RouteMap::const_iterator found = routes.find(jobType);
    const int32_t index = found == routes.end() ? 0 : found->second;
    if (index < 0 || static_cast<size_t>(index) >= pools.size()) return nullptr;
    return pools[index];
  }
};

JobController::JobController() : private_(new Private) { Lock::InitMutex(&private_->mutex); }

JobController::~JobController() {
  {
    // A thread of a later pool must not forward into a pool already deleted.
    Lock::ScopedMutex hold(&private_->mutex);
    private_->closing = true;
  }
  for (WorkerPool* pool : private_->pools) delete pool;
  private_->pools.clear();
  Lock::DestroyMutex(&private_->mutex);
  delete private_;
}

WorkerPool* JobController::CreateWorkerPool(int32_t threadCount) {
  return new (std::nothrow) WorkerPool(threadCount);
}

int32_t JobController::AddWorkerPool(int32_t threadCount) {
  Lock::ScopedMutex hold(&private_->mutex);
  WorkerPool* pool = CreateWorkerPool(threadCount);
  if (!pool) return -1;
  try {
    private_->pools.push_back(pool);
  } catch (const std::bad_alloc&) {
    delete pool;
    return -1;
  }
  pool->private_->watch.controller.store(this, std::memory_order_release);
  pool->private_->watch.signal.store(&private_->signal, std::memory_order_release);
  return static_cast<int32_t>(private_->pools.size() - 1);
}

int32_t JobController::GetPoolCount() {
  Lock::ScopedMutex hold(&private_->mutex);
  return static_cast<int32_t>(private_->pools.size());
}

void JobController::MapJobType(uint32_t jobType, int32_t poolIndex) {
  Lock::ScopedMutex hold(&private_->mutex);
  try {
    private_->routes[jobType] = poolIndex;
  } catch (const std::bad_alloc&) {
    // The type keeps its earlier route (or none).
  }
}

bool JobController::CanRoute(uint32_t jobType) {
  Lock::ScopedMutex hold(&private_->mutex);
  return private_->Route(jobType) != nullptr;
}

bool JobController::SubmitJob(const RefPtr<Job>& job) {
  if (!job) return false;
  System_Jobs::DeferredWakes wakes;
  Lock::ScopedMutex hold(&private_->mutex);
  if (!job->IsReady()) return false;
  WorkerPool* pool = private_->Route(job->GetJobType());
  if (!pool) return false;
  pool->Enqueue(job);
  // Inside Update the pump that follows sees the job; from outside, the
  // owner has something to do.
  if (private_->updating == 0) {
    // Behind the jobs already waiting, so the order holds; an inline job
    // first in the queue stops it and waits for the owner, raised here.
    if (private_->dispatchOnSubmit) (void)System_Jobs::WorkerHandOff::DispatchWaiting(pool, true);
    System_Jobs::DeferredWakes::Raise(&private_->signal);
  }
  return true;
}

void JobController::SetDispatchOnSubmit(bool dispatch) {
  Lock::ScopedMutex hold(&private_->mutex);
  private_->dispatchOnSubmit = dispatch;
}

bool JobController::Update() {
  SubmitHeldJobs();
  // The collected jobs go after the mutex: a job's inputs may be large
  // buffers, and the pools' threads take the mutex to hand their work on.
  std::vector<Job*, Memory::AllocSTL<Job*>> collected;
  bool busy = false;
  {
    // The threads this pass dispatches to are woken after the mutex goes.
    System_Jobs::DeferredWakes wakes;
    Lock::ScopedMutex hold(&private_->mutex);
    ++private_->updating;
    // Whatever happens from here on makes the owner's next wait return at once.
    private_->seen.store(private_->signal.count.load(std::memory_order_seq_cst),
                         std::memory_order_relaxed);
    for (WorkerPool* pool : private_->pools) {
      Job* job;
      while (pool->PopFinished(&job)) {
        if (!job) continue;  // dropped by a stopping pool
        RefPtr<Job> target = job->DeliverOutput();
        try {
          collected.push_back(job);
        } catch (const std::bad_alloc&) {
          job->Release();
        }
        // The target may go to any pool, one already visited included. One
        // whose type leads to no pool (a route changed under a running graph)
        // is dropped with its chain.
        if (target && target->IsReady()) (void)SubmitJob(target);
      }
    }
    for (WorkerPool* pool : private_->pools)
      if (pool->Pump()) busy = true;
    --private_->updating;
  }
  for (Job* job : collected) job->Release();
  return busy;
}

bool JobController::WaitForActivity(uint32_t milliseconds) {
  return private_->signal.Wait(private_->seen.load(std::memory_order_relaxed), milliseconds);
}

void JobController::CancelAll() {
  DropHeldJobs();
  Lock::ScopedMutex hold(&private_->mutex);
  for (WorkerPool* pool : private_->pools) pool->Cancel();
}

void JobController::CancelAndWait() {
  CancelAll();
  for (;;) {
    bool running = false;
    uint32_t seen;
    {
      Lock::ScopedMutex hold(&private_->mutex);
      seen = private_->signal.count.load(std::memory_order_seq_cst);
      for (WorkerPool* pool : private_->pools) {
        const int32_t dispatched = pool->private_->dispatched.load(std::memory_order_relaxed);
        const int32_t finished = pool->private_->finishedCount.load(std::memory_order_acquire);
        (void)pool->Pump();  // stopping: drops what finished, dispatches nothing
        if (dispatched != finished) running = true;
      }
    }
    if (!running) return;
    (void)private_->signal.Wait(seen, kCancelPassMs);
  }
}

void JobController::ResumeAll() {
  Lock::ScopedMutex hold(&private_->mutex);
  for (WorkerPool* pool : private_->pools) pool->Resume();
}

int32_t JobController::GetPendingCount(int32_t poolIndex) {
  Lock::ScopedMutex hold(&private_->mutex);
  if (poolIndex < 0 || static_cast<size_t>(poolIndex) >= private_->pools.size()) return 0;
  return private_->pools[poolIndex]->GetPendingCount();
}

Lock::Mutex* JobController::GetMutex() { return &private_->mutex; }

}  // namespace Jobs
}  // namespace Tessaril

namespace System_Jobs {

using Tessaril::Jobs::JobController;
using Tessaril::Jobs::WorkerPool;

namespace {

// How often a pool's thread tries for the controller's mutex before it wakes
// the owner and waits for it.
constexpr int32_t kHandOffTries = 256;

// The controller's mutex for a pool's thread. When it is taken, the owner is
// woken before the thread waits for it: an owner may hold the mutex while it
// waits for that thread's news (a pool's RunTask may wait), and lets go of
// it once it has them.
class HandOffHold {
 public:
  HandOffHold(Tessaril::Lock::Mutex* mutex, ActivitySignal* signal) {
    for (int32_t i = 0; i < kHandOffTries && !held_; ++i) held_ = Tessaril::Lock::TryEnterMutex(mutex);
    if (held_) return;
    signal->Raise();
    Tessaril::Lock::EnterMutex(mutex);
    held_ = mutex;
  }
  ~HandOffHold() { (void)Tessaril::Lock::LeaveMutex(held_); }
  HandOffHold(const HandOffHold&) = delete;
  HandOffHold& operator=(const HandOffHold&) = delete;

 private:
  Tessaril::Lock::Mutex* held_ = nullptr;
};

}  // namespace

bool WorkerHandOff::Forward(JobController* controller, Job* job) {
  JobController::Private* shared = controller->private_;
  DeferredWakes wakes;
  HandOffHold hold(&shared->mutex, &shared->signal);
  if (shared->closing) return false;
  for (WorkerPool* pool : shared->pools)
    if (pool->IsStopping()) return false;
  RefPtr<Job> target = job->DeliverOutput();
  job->SetTarget(nullptr, 0);
  if (!target || !target->IsReady()) return true;
  // One whose type leads to no pool is dropped with its chain, as in Update.
  WorkerPool* pool = shared->Route(target->GetJobType());
  if (!pool) return true;
  pool->Enqueue(target);
  // A cancelled target went to the finished queue at once, and an inline one
  // waits for the owner's thread: the owner must come for either.
  if (DispatchWaiting(pool, true) || target->IsCancelled()) DeferredWakes::Raise(&shared->signal);
  return true;
}

RefPtr<Job> WorkerHandOff::TakeWaiting(JobController* controller, WorkerPool* pool) {
  JobController::Private* shared = controller->private_;
  DeferredWakes wakes;
  HandOffHold hold(&shared->mutex, &shared->signal);
  WorkerPool::Private* waiting = pool->private_;
  if (shared->closing || pool->IsStopping() || waiting->watch.pendingCount.load(std::memory_order_acquire) == 0)
    return RefPtr<Job>();
  RefPtr<Job> next = waiting->pending.Front();
  if (next->IsRunInline()) {
    DeferredWakes::Raise(&shared->signal);
    return RefPtr<Job>();
  }
  (void)waiting->pending.Pop();
  // Counted as Dispatch counts a job handed to a thread, before the mutex
  // goes: an Update between the two would find the job in neither count and
  // report the pools idle while it is still to run.
  next->AddRef();
  waiting->dispatched.fetch_add(1, std::memory_order_relaxed);
  if (ActivitySignal* signal = waiting->watch.signal.load(std::memory_order_acquire))
    signal->running.fetch_add(1, std::memory_order_seq_cst);
  waiting->watch.pendingCount.fetch_sub(1, std::memory_order_relaxed);
  return next;
}

void WorkerHandOff::TakeNext(JobController* controller, WorkerPool* pool) {
  JobController::Private* shared = controller->private_;
  DeferredWakes wakes;
  HandOffHold hold(&shared->mutex, &shared->signal);
  if (!shared->closing && DispatchWaiting(pool, true)) DeferredWakes::Raise(&shared->signal);
}

}  // namespace System_Jobs
