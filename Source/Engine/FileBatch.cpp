// The batch of small files the install thread gathers, and the stage jobs
// that run a batch.
#include "Engine/FileBatch.h"

#include <memory>
#include <utility>

#include "BuildParts.h"
#include "Engine/InstallerState.h"

using Tessaril::Jobs::JobGraph;
using Tessaril::Jobs::RefPtr;

namespace {

/// The batch of small files the install thread is gathering, held by the
/// job controller until it is full or the controller's next pass.
class FileBatcher : public InstallerJobController::HeldWork {
 public:
  void Add(BatchedFile&& file, uint64_t bytes, uint32_t line, InstallerJobController& jobs) {
    if (!batch_) {
      batch_ = new FileBatch();
      batch_->files.reserve(kBatchFileCount);
      line_ = line;
    }
    batch_->files.push_back(std::move(file));
    batch_->bytes += bytes;
    if (batch_->files.size() >= kBatchFileCount || batch_->bytes >= kBatchByteCount) Submit(jobs);
  }

  void Submit(InstallerJobController& jobs) override {
    if (!batch_) return;
    RefPtr<FileBatch> batch = batch_;
    batch_.Reset();
    JobGraph graph;
    bool linked = true;
    for (int32_t stage = 0; stage < BatchedFile::kStageCount && linked; ++stage) {
      const int32_t index = graph.AddJob(RefPtr<Tessaril::Jobs::Job>(new FileBatchJob(stage, line_)));
      linked = index == stage && (stage == 0 || graph.Connect(stage - 1, stage, 0));
    }
    if (linked) graph.GetJob(0)->SetInput(0, batch.Get());
    if (linked && graph.Submit(&jobs)) return;
    // The files go unqueued, each withdrawn by its write record; the install
    // learns of it at its next wait.
    GetInstallerState().GetStatusQueue().Push(linked ? SubmitFailure(kActionNone) : ConnectFailure());
  }

  void Drop() override { batch_.Reset(); }

 private:
  RefPtr<FileBatch> batch_;
  uint32_t line_ = 0;
};

FileBatcher& BatcherOf(InstallerJobController& jobs) {
  if (!jobs.GetHeldWork()) jobs.SetHeldWork(std::unique_ptr<InstallerJobController::HeldWork>(new FileBatcher()));
  return static_cast<FileBatcher&>(*jobs.GetHeldWork());
}

}  // namespace

void HoldInBatch(BatchedFile&& file, uint64_t bytes, uint32_t line, InstallerJobController& jobs) {
  BatcherOf(jobs).Add(std::move(file), bytes, line, jobs);
}

// ---------------------------------------------------------------------------
// The stages of a batch

uint32_t FileBatchJob::GetJobType() const {
  static constexpr uint32_t kTypes[BatchedFile::kStageCount] = {
      InstallerJobType::kBatchRead, InstallerJobType::kBatchDecode, InstallerJobType::kBatchWrite};
  return kTypes[stage_];
}

namespace {

/// A batched file's open that failed: the file's own failure (or, tolerated,
/// its log line), which drops the rest of its chain.
void FailOpen(InstallerJob& job, const InstallerStatus& status) {
  if (InstallerJob::IsTolerated()) {
    job.LogAndDetach(status.message);
    return;
  }
  job.ReportFailure(status);
  (void)job.DeliverOutput();  // no output: the next job is cancelled
}

/// Opens the stored bytes of a file held unopened for its read job; false
/// when the open failed.
bool OpenReadSource(BatchedFile& file, InstallerJob& job) {
  RefPtr<HZFileJobData> source;
  const InstallerStatus status = OpenStored(file.name, file.archive, file.digest, source);
  if (Continues(status)) {
    job.SetInput(0, source.Get());
    return true;
  }
  FailOpen(job, status);
  return false;
}

/// Gives a batched decompress job the second handle it decodes through;
/// false when the open failed.
bool OpenDecodeHandle(BatchedFile& file, InstallerJob& job) {
  if (job.HasInput(0) || !job.HasInput(1) || job.IsCancelled()) return true;
  HZFile* handle = nullptr;
  const InstallerStatus status = KVXFile::OpenDetached(file.name, file.archive, file.digest, 0, &handle);
  if (Continues(status)) {
    job.SetInput(0, new HZFileJobData(handle));
    static_cast<DecompressJob&>(job).SetStoredSource(file.name, file.archive, file.digest);
    return true;
  }
  FailOpen(job, status);
  return false;
}

}  // namespace

bool FileBatchJob::ExecuteStep() {
  FileBatch* batch = InputAs<FileBatch>(0);
  if (!batch) return false;
  // The jobs stay in the batch, released with it on the thread that pumps
  // the controller, as the jobs queued alone are: freed here they would
  // contend with that thread for its allocator. A file's bytes still leave
  // memory as its jobs hand them on (and the write job lets go of them).
  for (BatchedFile& file : batch->files) {
    if (IsCancelRequested()) return false;
    Tessaril::Jobs::Job* job = file.jobs[stage_].Get();
    if (!job) continue;
    // A file held unopened: its stored bytes are opened, read and let go of
    // here, on the one thread that reads.
    const bool unopened = stage_ == BatchedFile::kRead && !job->HasInput(0);
    if (unopened && !OpenReadSource(file, *static_cast<InstallerJob*>(job))) continue;
    if (stage_ == BatchedFile::kDecompress && !OpenDecodeHandle(file, *static_cast<InstallerJob*>(job))) continue;
    // Not ready: an earlier job of the file logged its error and detached.
    if (!job->IsReady()) continue;
    (void)job->Execute();
    (void)job->DeliverOutput();
    if (unopened) job->SetInput(0, nullptr);
  }
  SetOutput(batch);
  return true;
}
