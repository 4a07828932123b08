// The install job controller: its pools, routing and queue marks.
#include "Engine/InstallerJobController.h"

#include "Tessaril/SystemInfo.h"

namespace {

using Tessaril::Jobs::MakeJobType;

// The routing table, in the order it is entered.
struct Route {
  uint32_t type;
  int32_t pool;
};
constexpr Route kRoutes[] = {
    {MakeJobType("read"), InstallerJobController::kReadPool},
    {MakeJobType("mird"), InstallerJobController::kWritePool},
    {MakeJobType("dcmp"), InstallerJobController::kTransformPool},
    {MakeJobType("cmpr"), InstallerJobController::kTransformPool},
    {MakeJobType("psup"), InstallerJobController::kTransformPool},
    {MakeJobType("ptch"), InstallerJobController::kTransformPool},
    {MakeJobType("ogwa"), InstallerJobController::kTransformPool},
    {MakeJobType("blke"), InstallerJobController::kTransformPool},
    {MakeJobType("writ"), InstallerJobController::kWritePool},
    {MakeJobType("zwrt"), InstallerJobController::kWritePool},
    {MakeJobType("psst"), InstallerJobController::kWritePool},
    {MakeJobType("locf"), InstallerJobController::kWritePool},
    // The copy-and-patch job writes into the target as the write job does;
    // on the write thread the two never overlap on a target's one file.
    {MakeJobType("cppt"), InstallerJobController::kWritePool},
    // A batch of small files: each stage on the pool of its files' own jobs.
    {MakeJobType("bred"), InstallerJobController::kReadPool},
    {MakeJobType("bdcm"), InstallerJobController::kTransformPool},
    {MakeJobType("bwrt"), InstallerJobController::kWritePool},
};

}  // namespace

InstallerJobController::~InstallerJobController() {
  if (held_) held_->Drop();
}

void InstallerJobController::SubmitHeldJobs() {
  if (held_) held_->Submit(*this);
}

void InstallerJobController::DropHeldJobs() {
  if (held_) held_->Drop();
}

int32_t InstallerJobController::TransformThreadCount(int32_t cores) { return cores > 3 ? cores - 2 : 1; }

bool InstallerJobController::Initialize() { return Initialize(Tessaril::System::GetCoreCount()); }

bool InstallerJobController::Initialize(int32_t cores) {
  if (initialized_) {
    ResumeAll();
    return true;
  }
  const int32_t read = AddRememberedPool(1);
  const int32_t transform = read < 0 ? -1 : AddRememberedPool(TransformThreadCount(cores));
  const int32_t write = transform < 0 ? -1 : AddRememberedPool(1);
  if (read != kReadPool || transform != kTransformPool || write != kWritePool) return false;
  readPool_ = read;
  transformPool_ = transform;
  writePool_ = write;
  for (const Route& route : kRoutes) MapJobType(route.type, route.pool);
  // The install thread queues file after file between its passes; without
  // this the read thread, once it has run dry, would sleep until the next
  // pass at the high mark, and the install thread and the read thread
  // would take turns instead of working side by side.
  SetDispatchOnSubmit(true);
  initialized_ = true;
  return true;
}

bool InstallerJobController::SetQueueLimits(int32_t lowMark, int32_t highMark) {
  if (lowMark < 0 || highMark < 0 || highMark < lowMark) return false;
  lowMark_ = lowMark;
  highMark_ = highMark;
  return true;
}

Tessaril::Jobs::WorkerPool* InstallerJobController::CreateWorkerPool(int32_t threadCount) {
  lastMade_ = JobController::CreateWorkerPool(threadCount);
  return lastMade_;
}

int32_t InstallerJobController::AddRememberedPool(int32_t threadCount) {
  lastMade_ = nullptr;
  const int32_t index = AddWorkerPool(threadCount);
  if (index >= 0 && index < 3) pools_[index] = lastMade_;
  return index;
}

int32_t InstallerJobController::GetPendingJobCount() {
  int32_t longest = 0;
  for (const int32_t index : {readPool_, transformPool_, writePool_}) {
    const Tessaril::Jobs::WorkerPool* pool = pools_[index];
    const int32_t pending = pool ? pool->GetPendingCount() : 0;
    if (pending > longest) longest = pending;
  }
  return longest;
}

bool InstallerJobController::IsAboveHighWaterMark() { return GetPendingJobCount() > highMark_; }

bool InstallerJobController::IsBelowLowWaterMark() { return GetPendingJobCount() <= lowMark_; }
