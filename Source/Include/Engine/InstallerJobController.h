// The install's job controller: three worker pools (read, transform, write),
// a fixed routing of the install's job types to them, and the queue marks
// that keep the install thread from queueing far ahead of the workers.
//
// One reader and one writer keep disc and target access sequential; the
// transform pool uses all cores but two. Every job that writes into a
// repack target (also the copy-and-patch job, which file and fork targets
// would otherwise see beside a write job on their one file handle) runs on
// the single write thread. Types without a route run on the read pool.
#pragma once

#include <cstdint>
#include <memory>

#include "Tessaril/Jobs.h"

class InstallerJobController : public Tessaril::Jobs::JobController {
 public:
  /// Pool indices, in the order the pools are created.
  enum : int32_t { kReadPool = 0, kTransformPool = 1, kWritePool = 2 };
  /// The queue marks an install runs with (SetQueueLimits): the install
  /// thread queues files until a pool has more than the high mark of ready
  /// jobs waiting, then waits until every pool is down to the low mark.
  enum : int32_t { kInstallLowWaterMark = 50, kInstallHighWaterMark = 200 };

  /// Work the install thread gathers before it queues it as one graph (the
  /// batches of small files). Every pass and every wait queues it first and
  /// a cancel drops it, so nothing held is ever left unsent.
  class HeldWork {
   public:
    virtual ~HeldWork() = default;
    /// Queues what is held (nothing held: nothing to do).
    virtual void Submit(InstallerJobController& jobs) = 0;
    /// Lets go of what is held without running it.
    virtual void Drop() = 0;
  };

  InstallerJobController() = default;
  /// Drops the held work before the pools go.
  ~InstallerJobController() override;

  /// Takes over the held work's keeper (null: none).
  void SetHeldWork(std::unique_ptr<HeldWork> work) { held_ = std::move(work); }
  HeldWork* GetHeldWork() const { return held_.get(); }
  /// Queues the held work now: before a graph that must not overtake it.
  void SubmitHeld() { SubmitHeldJobs(); }

  /// Worker threads of the transform pool for a machine of `cores`
  /// processor cores: all but two, at least one.
  static int32_t TransformThreadCount(int32_t cores);

  /// First call: creates the pools (the transform pool sized for the
  /// machine's cores) and the routing table. Later calls resume the pools
  /// that a cancel stopped. False when a pool could not be made.
  bool Initialize();
  /// Initialize for a machine of `cores` cores.
  bool Initialize(int32_t cores);
  bool IsInitialized() const { return initialized_; }

  /// False, with nothing changed, when a mark is negative or the high mark is
  /// below the low mark; else stores both.
  bool SetQueueLimits(int32_t lowMark, int32_t highMark);
  int32_t GetLowWaterMark() const { return lowMark_; }
  int32_t GetHighWaterMark() const { return highMark_; }

  /// The longest of the three pools' queues of ready jobs waiting for a
  /// worker (running jobs and jobs still waiting for an input not counted).
  virtual int32_t GetPendingJobCount();
  bool IsAboveHighWaterMark();
  bool IsBelowLowWaterMark();

  /// Remembers the pools it makes, so that the queue lengths are read
  /// without the controller's mutex (the pools' threads take it for every
  /// hand-off).
  Tessaril::Jobs::WorkerPool* CreateWorkerPool(int32_t threadCount) override;

  int32_t GetReadPool() const { return readPool_; }
  int32_t GetTransformPool() const { return transformPool_; }
  int32_t GetWritePool() const { return writePool_; }

 protected:
  void SubmitHeldJobs() override;
  void DropHeldJobs() override;

 private:
  /// AddWorkerPool, remembering the pool under its index.
  int32_t AddRememberedPool(int32_t threadCount);

  int32_t highMark_ = 0;
  int32_t lowMark_ = 0;
  int32_t readPool_ = 0;
  int32_t writePool_ = 0;
  int32_t transformPool_ = 0;
  bool initialized_ = false;
  Tessaril::Jobs::WorkerPool* pools_[3] = {};   // the pools Initialize added, by index
  Tessaril::Jobs::WorkerPool* lastMade_ = nullptr;  // what CreateWorkerPool made last
  std::unique_ptr<HeldWork> held_;
};
