// The jobs framework: work cut into small steps that feed each other, run on
// worker threads.
//
// A Job has up to four inputs and one output, all reference-counted JobData;
// when a job finishes, the controller hands its output to one input of the
// job it feeds (its target), and a job runs once all its inputs are present.
// A failed or cancelled job gives its target an empty JobData and cancels it,
// so a failure travels down the chain without running anything below it.
//
// A four-character job type (MakeJobType("read")) picks the WorkerPool that
// runs a job; each pool has a fixed number of threads and a queue of ready
// jobs waiting for one of them. A JobGraph builds and checks a network
// before it is submitted to the JobController, which one owner thread pumps:
//
//   JobController controller;
//   const int32_t read = controller.AddWorkerPool(1);
//   controller.MapJobType(MakeJobType("read"), read);
//   ... build a JobGraph, graph.Submit(&controller) ...
//   while (controller.Update()) controller.WaitForActivity(kSomeMilliseconds);
//
// Every controller operation takes the controller's (recursive) mutex; jobs
// run on the pools' threads, or inline on the owner's thread inside Update,
// with no framework lock held. Jobs that depend on each other never run at
// the same time: a target is submitted only after its source has run.
//
// The pools' threads move the work along themselves: a job that ran on a
// thread hands its output to its target and submits the target when it has
// become ready, and a thread that becomes free takes the next job waiting in
// its pool, both under the controller's mutex; the wake-ups of sleeping
// threads and of the owner that these decide on are made after the mutex
// is released. So a chain across pools never waits for the owner's next
// pass (a thread that finds the mutex taken wakes the owner before it waits
// for it; an inline job it leaves to the owner, whom it wakes too). The
// owner still collects what has run (releasing it), runs the inline jobs,
// delivers after a cancel and for jobs that ran inline, and dispatches what
// was submitted from outside (unless the controller dispatches on
// submission, see SetDispatchOnSubmit).
//
// Sources: core/Source/System/Jobs/ (Job.cpp, JobGraph.cpp, WorkerPool.cpp,
// JobController.cpp), on the thread pool (Tessaril/ThreadPool.h).
#pragma once

#include <cstdint>

#include "Tessaril/Lock.h"
#include "Tessaril/RefCounted.h"
#include "Tessaril/Thread.h"

// windows.h's printing API renames AddJob and GetJob (to AddJobA, GetJobW,
// ...); include this header after windows.h so that JobGraph keeps its names.
#undef AddJob
#undef GetJob

namespace System_Jobs {
struct WorkerHandOff;
}

namespace Tessaril {
namespace Jobs {

/// A job type: the four characters, the first in the most significant byte
/// ("read" is 0x72656164).
constexpr uint32_t MakeJobType(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

/// A payload one job produces and another consumes; no fields of its own.
/// A plain instance stands for the input of a cancelled job.
class JobData : public Lock::RefCounted {
 public:
  JobData() = default;
  ~JobData() override = default;
};

class JobController;

class Job : public Lock::RefCounted {
 public:
  static constexpr int32_t kMaxInputs = 4;

  /// The input count is clamped to 0-4. Reference count 0.
  explicit Job(int32_t inputCount);
  /// Releases the inputs, the output and the target.
  ~Job() override;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  /// The job's work: reads the inputs, stores the output (SetOutput), true on
  /// success. Runs on a pool's thread (or inline on the owner's thread).
  virtual bool Run() = 0;
  /// The four-character type that picks the job's pool (MakeJobType).
  virtual uint32_t GetJobType() const = 0;
  /// True when every input slot below the input count is filled (a job
  /// without inputs is always ready).
  virtual bool IsReady() const;

  /// Adds a reference to the data, releases what the slot held and stores
  /// it. A slot outside 0-3 is ignored.
  void SetInput(int32_t slot, JobData* data);
  /// True when the slot is below the input count and filled.
  bool HasInput(int32_t slot) const;
  /// The input of a slot below the input count; null otherwise or when empty.
  JobData* GetInput(int32_t slot) const;
  int32_t GetInputCount() const { return inputCount_; }

  /// The output, for Run to set; the target receives it.
  void SetOutput(JobData* data) { output_ = data; }
  JobData* GetOutput() const { return output_.Get(); }

  /// Replaces the target (may be null) and the input slot that receives the
  /// output.
  void SetTarget(Job* job, int32_t input);
  Job* GetTarget() const { return target_.Get(); }
  int32_t GetTargetInput() const { return targetInput_; }

  /// A job set to run inline runs on the thread that pumps the controller
  /// instead of a worker. Set it before the job is submitted.
  void SetRunInline(bool runInline) { runInline_ = runInline; }
  bool IsRunInline() const { return runInline_; }

  bool IsCancelled() const { return cancelled_; }
  /// Not succeeded: the last Execute failed, or the job was cancelled.
  bool HasFailed() const { return !succeeded_; }

  /// succeeded = false when cancelled, else the result of Run; returns it.
  bool Execute();
  /// On a finished job: hands the output to the target's input (and drops
  /// it) when the job succeeded with an output; otherwise gives the target a
  /// new empty JobData and cancels it. Returns the target, null when there is
  /// none or its input slot is outside 0-3 (nothing is delivered then).
  RefPtr<Job> DeliverOutput();

 private:
  int32_t inputCount_;                 // 0-4, fixed at construction
  RefPtr<JobData> inputs_[kMaxInputs];  // slots at or beyond the input count are never used
  RefPtr<JobData> output_;             // set by Run
  RefPtr<Job> target_;                 // the job this one feeds, or null
  int32_t targetInput_ = 0;            // the target's input slot that receives the output
  bool runInline_ = false;             // run on the pumping thread instead of a worker
  bool succeeded_ = true;              // the result of the last run
  bool cancelled_ = false;             // a cancelled job is never run
};

/// Builds and checks a network of jobs, then submits the jobs that are ready;
/// the others are reached through their sources' targets, so the graph may
/// be destroyed right after Submit.
class JobGraph {
 public:
  JobGraph();
  /// Releases the graph's references to its jobs.
  ~JobGraph();
  JobGraph(const JobGraph&) = delete;
  JobGraph& operator=(const JobGraph&) = delete;

  /// Appends the job; its index (from 0, in order of addition), or -1 for a
  /// null job or when the list cannot grow.
  int32_t AddJob(const RefPtr<Job>& job);
  /// Null when the index is out of range.
  RefPtr<Job> GetJob(int32_t index) const;
  int32_t GetJobCount() const;

  /// Links the source's output to the target's input. False when an index is
  /// outside the job list, the input is negative or not below the target's
  /// input count, the source already has a link, a link already feeds that
  /// input, or the input is already filled. A link from a job to itself is
  /// accepted here and rejected by Validate.
  [[nodiscard]] bool Connect(int32_t source, int32_t target, int32_t input);
  /// True when a link feeds that input of the job.
  bool IsInputLinked(int32_t job, int32_t input) const;
  /// The target index of the source's link, -1 when it has none.
  int32_t FindTarget(int32_t source) const;
  /// True when following the links from the job reaches a job twice.
  bool HasCycleFrom(int32_t job) const;
  /// True when no walk from any job has a cycle and every input below each
  /// job's input count is either filled or linked (exactly one of the two).
  bool Validate() const;
  /// SetTarget on every linked source.
  void ApplyLinks();
  /// Validates, applies the links and submits the ready jobs in index order.
  /// False, with nothing submitted, when validation fails or the controller
  /// cannot route one of the graph's job types.
  [[nodiscard]] bool Submit(JobController* controller);

 private:
  struct Private;
  Private* private_;
};

/// The threads of one kind of job, with a queue of ready jobs waiting for one
/// of them (pending) and a queue of jobs that have run (finished). Pumped by
/// its controller, under the controller's mutex.
class WorkerPool {
 public:
  /// Starts a private thread pool of `threadCount` workers (at least 1), all
  /// of them up front, on all processors.
  explicit WorkerPool(int32_t threadCount);
  /// Shuts the thread pool down (waiting for running jobs), then releases the
  /// finished and the pending jobs.
  virtual ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Runs function(argument) on one of the pool's threads; false when none
  /// is free. (An override that runs tasks elsewhere loses the wake-up its
  /// owner gets when a thread of the pool becomes free; the owner's waits
  /// then end at their time-out.)
  [[nodiscard]] virtual bool RunTask(Thread::ThreadFunction function, void* argument);

  /// Takes a submitted job: it waits at the back of the pending queue, unless
  /// it was cancelled before it could run; such a job is failed at once and
  /// goes to the finished queue, so its target learns of it as of any
  /// failure.
  void Enqueue(const RefPtr<Job>& job);
  /// Hands the job to a thread, or runs an inline job here. False while the
  /// pool is stopping or when no thread is free.
  [[nodiscard]] bool Dispatch(const RefPtr<Job>& job);
  /// The thread function of a dispatched job (its argument is the task
  /// record Dispatch made). Returns 0.
  static int32_t RunJobTask(void* task);
  /// Takes the oldest finished job. False when the queue was empty. The
  /// caller receives the job with one reference (*job), except while the
  /// pool is stopping: then the job is dropped and *job is null.
  bool PopFinished(Job** job);
  /// Drops the finished jobs when stopping, then dispatches up to one pending
  /// job per thread. True while anything is dispatched, pending or finished.
  bool Pump();
  /// Releases the pending jobs, sets stopping, drops the finished jobs.
  void Cancel();
  /// Clears stopping.
  void Resume();
  bool IsStopping() const;

  int32_t GetPendingCount() const;
  /// Dispatched jobs that have not yet reached the finished queue.
  int32_t GetRunningCount() const;
  int32_t GetThreadCount() const { return threadCount_; }

 private:
  friend class JobController;
  friend struct System_Jobs::WorkerHandOff;
  struct Private;
  Private* private_;
  int32_t threadCount_;  // threads of the private pool; jobs dispatched per Pump at most
};

/// Routes jobs to worker pools by type and moves them along. One owner
/// thread calls Update until it returns false, waiting in between with
/// WaitForActivity; other threads may submit.
class JobController {
 public:
  JobController();
  /// Deletes every pool in list order (each waits for its running jobs).
  virtual ~JobController();
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  /// Makes the pool of AddWorkerPool; the base makes a WorkerPool.
  virtual WorkerPool* CreateWorkerPool(int32_t threadCount);

  /// Creates a pool through CreateWorkerPool and appends it; its index, or -1
  /// when it could not be made.
  int32_t AddWorkerPool(int32_t threadCount);
  int32_t GetPoolCount();
  /// Routes the type to the pool, replacing an earlier route. Types without
  /// a route go to pool 0.
  void MapJobType(uint32_t jobType, int32_t poolIndex);
  /// True when a job of the type would reach a pool: its route, or pool 0
  /// for an unrouted type, exists.
  bool CanRoute(uint32_t jobType);
  /// Enqueues a ready job on the pool of its type. False, doing nothing, when
  /// the job is not ready or its type leads to no pool (a controller without
  /// pools routes nothing).
  [[nodiscard]] bool SubmitJob(const RefPtr<Job>& job);
  /// Off (the default): a job submitted from outside Update waits in its
  /// pool's queue until the owner's next pass dispatches it (or a thread of
  /// the pool that becomes free takes it). On: SubmitJob (and so
  /// JobGraph::Submit) outside Update also hands the pool's waiting jobs to
  /// its free threads, in order, as a pass would, so that a pipeline fed
  /// from outside keeps its threads busy between the owner's passes; an
  /// inline job still waits for the owner.
  void SetDispatchOnSubmit(bool dispatch);
  /// One pass (after SubmitHeldJobs): collects every pool's finished jobs,
  /// delivers their outputs and submits the targets that became ready, then
  /// pumps every pool. True while any pool still has dispatched, pending or
  /// finished jobs.
  bool Update();
  /// Waits until, since the last Update began, something happened that the
  /// next Update should see, or until the time-out; true when something
  /// happened. A waiting owner is woken when a finished job has a target to
  /// deliver, a thread becomes free while jobs of its pool wait, the last
  /// running job ends, or a job is submitted from outside Update; a job
  /// without target that ends on a thread while others run is collected on
  /// the owner's next pass and neither wakes it nor ends its next wait.
  /// Costs the owner nothing while it waits, and nothing is signalled while
  /// it is not waiting.
  bool WaitForActivity(uint32_t milliseconds);
  /// Cancel on every pool, after DropHeldJobs.
  void CancelAll();
  /// Cancels every pool, then waits until no dispatched job is still
  /// running. The pools stay stopping (nothing is dispatched, everything that
  /// finishes is dropped) until ResumeAll.
  void CancelAndWait();
  /// Resume on every pool.
  void ResumeAll();
  /// The pool's pending-queue length; 0 for an index without pool.
  int32_t GetPendingCount(int32_t poolIndex);

 protected:
  /// The controller's mutex, for the operations a derived controller adds.
  Lock::Mutex* GetMutex();
  /// For a derived controller that gathers jobs on the owner's thread before
  /// queueing them together: every pass queues what is held first, so that
  /// no wait for the pools can miss it, and a cancel drops it. Called by
  /// the owner without the mutex; the base holds nothing.
  virtual void SubmitHeldJobs() {}
  virtual void DropHeldJobs() {}

 private:
  friend class JobGraph;
  friend struct System_Jobs::WorkerHandOff;
  struct Private;
  Private* private_;
};

}  // namespace Jobs
}  // namespace Tessaril
